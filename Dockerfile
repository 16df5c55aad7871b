# The receiver as a container image: built on Debian bookworm, run on bookworm-slim with only
# the shared libraries the executable links (the same list dpkg-shlibdeps gives the Debian
# package) and as an unprivileged user.
#
#   docker build -t farrowlink-receiver .
#   docker run --rm -p 9997:9997 -v "$PWD/examples/receiver.json:/etc/farrowlink/receiver.json:ro" farrowlink-receiver
#
# tests/deploy checks this file's library list against the built executable.

FROM debian:bookworm AS build
RUN apt-get update \
 && apt-get install -y --no-install-recommends \
      build-essential cmake ninja-build pkg-config \
      libboost1.81-dev libboost-url1.81-dev libssl-dev libcurl4-openssl-dev zlib1g-dev libpsl-dev \
      nlohmann-json3-dev libcli11-dev libfmt-dev libhiredis-dev \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY . .
RUN cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DFARROWLINK_BUILD_TESTS=OFF -DFARROWLINK_BUILD_BENCH=OFF \
 && cmake --build /build --target farrowlink \
 && strip --strip-unneeded /build/farrowlink

FROM debian:bookworm-slim
# Runtime libraries (libc6, libgcc-s1, libstdc++6 and zlib1g are in the base image already);
# ca-certificates lets the receiver fetch an identity provider's keys over https.
RUN apt-get update \
 && apt-get install -y --no-install-recommends \
      libboost-url1.81.0 libcurl4 libfmt9 libhiredis0.14 libpsl5 libssl3 ca-certificates \
 && rm -rf /var/lib/apt/lists/*
# A fixed numeric id, so runAsNonRoot can verify it without a user database.
RUN groupadd --system --gid 10001 farrowlink \
 && useradd --system --uid 10001 --gid farrowlink --home-dir /nonexistent --no-create-home \
      --shell /usr/sbin/nologin farrowlink
COPY --from=build /build/farrowlink /usr/bin/farrowlink
ENV FARROWLINK_RECEIVER_CONFIG_FILEPATH=/etc/farrowlink/receiver.json \
    FARROWLINK_RECEIVER_PORT=9997
USER 10001:10001
EXPOSE 9997
ENTRYPOINT ["farrowlink", "listener", "receiver"]
