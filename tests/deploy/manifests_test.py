#!/usr/bin/python3
"""The Kubernetes manifests and the Dockerfile, checked against each other and against the built
receiver, since no cluster or container engine runs here:

  manifests_test.py --binary build/farrowlink --source .

- every environment variable they set is one the receiver reads (names the executable holds,
  client-side ones excluded);
- one port throughout: the receiver's FARROWLINK_RECEIVER_PORT, the container port, the Service's
  targetPort, the probes, the image's EXPOSE;
- the figures on a port of their own (FARROWLINK_RECEIVER_METRICS_ADDRESS), declared by the
  container, left out of the Service, named by the Prometheus annotations; the tunnel list off;
- the names that tie the objects together (labels, selectors, ConfigMap, Secret, scale target),
  the configuration path the pod gets and the ConfigMap key and mount that provide it;
- the pod's security settings and its stop timing against the receiver's 10 s drain;
- the image's runtime packages provide every library `ldd` lists for the executable;
- the real receiver, started with the Deployment's environment, the ConfigMap's file in a
  ConfigMap-like mount and Redis with the Secret's password: the probe paths answer, a swap of
  the mount's ..data link is reloaded, the store is reached with the password, and the figures
  and the tunnel list are not on the tunnel port (the figures are on the metrics address).

Exit status 77 (skipped) when python3-yaml, redis-server or dpkg is missing.
"""
import argparse
import hashlib
import json
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

try:
    import yaml
except ImportError:
    print("python3-yaml is not installed: skipped")
    sys.exit(77)

DRAIN_SECONDS = 10  # how long a stopping receiver waits for its tunnels
ARGS = None


# ---- reading the files -------------------------------------------------------------------------

def load_manifests(folder):
    """Every object in the folder's manifests (the example Secret too), by kind."""
    objects = {}
    for name in sorted(os.listdir(folder)):
        if not (name.endswith(".yaml") or name.endswith(".yaml.example")):
            continue
        with open(os.path.join(folder, name)) as stream:
            for document in yaml.safe_load_all(stream):
                if document:
                    objects.setdefault(document["kind"], []).append(document)
    return objects


def one(objects, kind):
    found = objects.get(kind, [])
    if len(found) != 1:
        raise AssertionError(f"expected one {kind} in deploy/kubernetes, found {len(found)}")
    return found[0]


def read_dockerfile(path):
    """The final stage's instructions as (INSTRUCTION, argument text), continuations joined."""
    with open(path) as stream:
        text = re.sub(r"\\\n", " ", stream.read())
    stages = []
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        instruction, _, argument = line.partition(" ")
        instruction = instruction.upper()
        if instruction == "FROM":
            stages.append([])
        stages[-1].append((instruction, argument.strip()))
    return stages[-1]


def dockerfile_packages(final_stage):
    packages = []
    for instruction, argument in final_stage:
        if instruction != "RUN":
            continue
        for command in re.split(r"&&|;", argument):
            words = shlex.split(command)
            if "apt-get" in words and "install" in words:
                packages += [w for w in words[words.index("install") + 1:] if not w.startswith("-")]
    return packages


def dockerfile_env(final_stage):
    env = {}
    for instruction, argument in final_stage:
        if instruction == "ENV":
            for pair in shlex.split(argument):
                name, _, value = pair.partition("=")
                env[name] = value
    return env


def receiver_settings(binary):
    """The environment variables the executable can read: every FARROWLINK_ name it holds, less the
    client service's and the commands' own."""
    with open(binary, "rb") as stream:
        names = set(re.findall(rb"FARROWLINK_[A-Z0-9_]*[A-Z0-9]", stream.read()))
    names = {name.decode() for name in names}
    return {n for n in names if not n.startswith(("FARROWLINK_SERVICE_", "FARROWLINK_IPC_"))} | {"DEBUG"}


def container_of(deployment):
    containers = deployment["spec"]["template"]["spec"]["containers"]
    if len(containers) != 1:
        raise AssertionError(f"expected one container, found {len(containers)}")
    return containers[0]


def plain_env(container):
    return {e["name"]: e["value"] for e in container.get("env", []) if "value" in e}


def split_address(address):
    """ "ip:port" (IPv6 in brackets) as (ip, port)."""
    host, _, port = address.rpartition(":")
    return host.strip("[]"), int(port)


def resolve_port(container, port):
    """A port given by name or number, as the number."""
    if isinstance(port, int):
        return port
    for declared in container.get("ports", []):
        if declared.get("name") == port:
            return declared["containerPort"]
    raise AssertionError(f"port {port!r} names no port of the container")


# ---- the Debian side of the image --------------------------------------------------------------

def installed_packages():
    """Every installed package: its Depends and Pre-Depends, whether essential, its priority."""
    listing = subprocess.run(
        ["dpkg-query", "-W", "-f", "${Package}\t${Essential}\t${Priority}\t${Depends}, ${Pre-Depends}\n"],
        capture_output=True, text=True, check=True).stdout
    packages = {}
    for line in listing.splitlines():
        name, essential, priority, depends = line.split("\t")
        packages[name] = {"essential": essential == "yes", "priority": priority, "depends": depends}
    return packages


def owners_of(paths):
    """The installed package holding each library file, or None (with merged /usr a file is
    listed under /lib or /usr/lib, so both are asked, in one query: each costs a database load)."""
    candidates = {}
    for path in paths:
        for name in {path, os.path.realpath(path)}:
            for form in (name, name[4:] if name.startswith("/usr/") else "/usr" + name):
                candidates[form] = path
    done = subprocess.run(["dpkg-query", "-S"] + sorted(candidates), capture_output=True, text=True)
    owners = dict.fromkeys(paths)
    for line in done.stdout.splitlines():
        package, _, listed = line.partition(": ")
        if listed in candidates and ", " not in package:
            owners[candidates[listed]] = package.split(":")[0]
    return owners


def dependency_closure(roots, packages):
    """Installed packages reachable from roots through Depends and Pre-Depends (for each
    alternative group, the first alternative installed here)."""
    seen, todo = set(), list(roots)
    while todo:
        package = todo.pop()
        if package in seen or package not in packages:
            continue
        seen.add(package)
        for group in filter(None, (g.strip() for g in packages[package]["depends"].split(","))):
            for alternative in group.split("|"):
                name = alternative.strip().split()[0].split(":")[0]
                if name in packages:
                    todo.append(name)
                    break
    return seen


def slim_base(packages):
    """What debian:bookworm-slim holds: the essential and required packages, and apt."""
    return {"apt"} | {n for n, p in packages.items() if p["essential"] or p["priority"] == "required"}


# ---- processes ---------------------------------------------------------------------------------

def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(what, check, seconds=10):
    deadline = time.monotonic() + seconds
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {seconds} s waiting for {what}")
        time.sleep(0.05)


def http_get(port, path, headers=None):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=5) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()
    except OSError:
        return None, ""


def redis_info(port, password, section):
    done = subprocess.run(["redis-cli", "-p", str(port), "--no-auth-warning", "-a", password, "INFO", section],
                          capture_output=True, text=True, check=True)
    return done.stdout


def configmap_mount(folder, key, text, version):
    """A ConfigMap volume as the kubelet lays it out: <key> -> ..data/<key>, ..data -> a version
    folder, updated by pointing a new ..data_tmp link at a new folder and renaming it over ..data."""
    version_dir = os.path.join(folder, f"..{version}")
    os.mkdir(version_dir)
    with open(os.path.join(version_dir, key), "w") as stream:
        stream.write(text)
    os.symlink(f"..{version}", os.path.join(folder, "..data_tmp"))
    os.rename(os.path.join(folder, "..data_tmp"), os.path.join(folder, "..data"))
    if not os.path.lexists(os.path.join(folder, key)):
        os.symlink(f"..data/{key}", os.path.join(folder, key))


# ---- the checks --------------------------------------------------------------------------------

class Manifests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.objects = load_manifests(os.path.join(ARGS.source, "deploy", "kubernetes"))
        cls.deployment = one(cls.objects, "Deployment")
        cls.container = container_of(cls.deployment)
        cls.pod = cls.deployment["spec"]["template"]["spec"]
        cls.env = plain_env(cls.container)
        cls.image = read_dockerfile(os.path.join(ARGS.source, "Dockerfile"))
        cls.settings = receiver_settings(ARGS.binary)

    def test_every_environment_variable_is_a_receiver_setting(self):
        named = [e["name"] for e in self.container.get("env", [])] + list(dockerfile_env(self.image))
        self.assertTrue(named)
        unknown = sorted(set(named) - self.settings)
        self.assertEqual(unknown, [], f"not read by the receiver: {unknown}")

    def test_one_port_from_receiver_to_service(self):
        port = int(self.env["FARROWLINK_RECEIVER_PORT"])
        declared = [p["containerPort"] for p in self.container["ports"] if p.get("name") != "metrics"]
        self.assertEqual(declared, [port], "container ports against FARROWLINK_RECEIVER_PORT")
        service = one(self.objects, "Service")
        for entry in service["spec"]["ports"]:
            self.assertEqual(resolve_port(self.container, entry.get("targetPort", entry["port"])), port,
                             f"Service port {entry.get('name')}'s targetPort")
        for probe in ("readinessProbe", "livenessProbe"):
            self.assertEqual(resolve_port(self.container, self.container[probe]["httpGet"]["port"]), port, probe)
        exposed = [i[1] for i in self.image if i[0] == "EXPOSE"]
        self.assertEqual(exposed, [str(port)], "the image's EXPOSE")
        image_port = dockerfile_env(self.image).get("FARROWLINK_RECEIVER_PORT")
        self.assertIn(image_port, (None, str(port)), "the image's FARROWLINK_RECEIVER_PORT")

    def test_figures_and_tunnel_list_are_off_the_public_port(self):
        self.assertEqual(self.env.get("FARROWLINK_RECEIVER_TUNNEL_LIST"), "false", "the tunnel list off")
        address = self.env.get("FARROWLINK_RECEIVER_METRICS_ADDRESS")
        self.assertTrue(address, "the figures on an address of their own")
        host, port = split_address(address)
        self.assertNotEqual(port, int(self.env["FARROWLINK_RECEIVER_PORT"]), "the metrics port is another port")
        # A scraper in another pod reaches the pod's address, not its loopback.
        self.assertIn(host, ("0.0.0.0", "::"), "the metrics listener on every interface of the pod")
        self.assertEqual(resolve_port(self.container, "metrics"), port, "the container's metrics port")
        for entry in one(self.objects, "Service")["spec"]["ports"]:
            self.assertNotEqual(resolve_port(self.container, entry.get("targetPort", entry["port"])), port,
                                f"Service port {entry.get('name')} publishes the figures")
        annotations = self.deployment["spec"]["template"]["metadata"].get("annotations", {})
        self.assertEqual(annotations.get("prometheus.io/scrape"), "true")
        self.assertEqual(annotations.get("prometheus.io/port"), str(port), "Prometheus scrapes the metrics port")
        self.assertEqual(annotations.get("prometheus.io/path"), "/metrics")

    def test_objects_select_the_deployments_pods(self):
        labels = self.deployment["spec"]["template"]["metadata"]["labels"]
        def selects(selector):
            return all(labels.get(k) == v for k, v in selector.items())
        self.assertTrue(selects(self.deployment["spec"]["selector"]["matchLabels"]), "the Deployment's own selector")
        self.assertTrue(selects(one(self.objects, "Service")["spec"]["selector"]), "the Service")
        self.assertTrue(selects(one(self.objects, "PodDisruptionBudget")["spec"]["selector"]["matchLabels"]), "the PDB")
        target = one(self.objects, "HorizontalPodAutoscaler")["spec"]["scaleTargetRef"]
        self.assertEqual((target["kind"], target["name"]), ("Deployment", self.deployment["metadata"]["name"]))
        self.assertEqual(self.deployment["spec"]["replicas"], 3)
        hpa = one(self.objects, "HorizontalPodAutoscaler")["spec"]
        self.assertLessEqual(hpa["minReplicas"], self.deployment["spec"]["replicas"])
        self.assertEqual([m["resource"]["name"] for m in hpa["metrics"]], ["cpu"])

    def test_configuration_file_comes_from_the_configmap_directory(self):
        path = self.env["FARROWLINK_RECEIVER_CONFIG_FILEPATH"]
        folder, key = os.path.split(path)
        configmap = one(self.objects, "ConfigMap")
        self.assertIn(key, configmap["data"], "the ConfigMap key is the file name the receiver is given")
        mounts = [m for m in self.container["volumeMounts"] if m["mountPath"].rstrip("/") == folder]
        self.assertEqual(len(mounts), 1, f"one volume mounted at {folder}")
        self.assertNotIn("subPath", mounts[0], "a subPath mount never sees ConfigMap updates")
        volume = next(v for v in self.pod["volumes"] if v["name"] == mounts[0]["name"])
        self.assertEqual(volume["configMap"]["name"], configmap["metadata"]["name"])
        self.assertNotIn("items", volume["configMap"], "every key keeps its own name")
        decoded = json.loads(configmap["data"][key])
        secrets = [k for k in decoded if "password" in k.lower()]  # keys match without case
        self.assertEqual(secrets, [], "no secret in the ConfigMap")

    def test_redis_password_comes_from_the_secret(self):
        entry = next((e for e in self.container["env"] if e["name"] == "FARROWLINK_RECEIVER_REDIS_PASSWORD"), None)
        self.assertIsNotNone(entry, "the Deployment hands the receiver its Redis password")
        reference = entry["valueFrom"]["secretKeyRef"]
        secret = one(self.objects, "Secret")
        self.assertEqual(reference["name"], secret["metadata"]["name"])
        self.assertIn(reference["key"], secret.get("stringData", {}) | secret.get("data", {}))

    def test_pod_outlives_its_drain(self):
        command = self.container["lifecycle"]["preStop"]["exec"]["command"]
        self.assertEqual(command[0], "sleep")
        grace = self.pod["terminationGracePeriodSeconds"]
        self.assertGreater(grace, int(command[1]) + DRAIN_SECONDS, "grace period against preStop + drain")
        liveness = self.container["livenessProbe"]
        self.assertGreater(liveness["periodSeconds"] * liveness["failureThreshold"], DRAIN_SECONDS,
                           "liveness must not restart a draining receiver")

    def test_pod_runs_unprivileged(self):
        pod, box = self.pod.get("securityContext", {}), self.container["securityContext"]
        either = lambda key: box.get(key, pod.get(key))
        self.assertTrue(either("runAsNonRoot"))
        self.assertEqual(either("seccompProfile"), {"type": "RuntimeDefault"})
        self.assertIs(box.get("readOnlyRootFilesystem"), True)
        self.assertIs(box.get("allowPrivilegeEscalation"), False)
        self.assertEqual(box.get("capabilities", {}).get("drop"), ["ALL"])
        user = [i[1] for i in self.image if i[0] == "USER"]
        self.assertEqual(len(user), 1, "the image names its user")
        self.assertNotIn(user[0].split(":")[0], ("0", "root"))
        self.assertEqual(user[0].split(":")[0], str(either("runAsUser")), "the image's user is the pod's")
        requests = self.container["resources"]["requests"]
        self.assertTrue(requests.get("cpu") and requests.get("memory"), "requests for the scheduler and the HPA")

    def test_image_runs_the_receiver_on_slim(self):
        self.assertEqual(self.image[0], ("FROM", "debian:bookworm-slim"))
        entry = [json.loads(i[1]) for i in self.image if i[0] == "ENTRYPOINT"]
        self.assertEqual(entry, [["farrowlink", "listener", "receiver"]])

    def test_image_packages_provide_every_library(self):
        if not shutil.which("dpkg-query"):
            self.skipTest("no dpkg")
        installed = installed_packages()
        packages = dockerfile_packages(self.image)
        for package in packages:
            known = package in installed or subprocess.run(["apt-cache", "show", package],
                                                           capture_output=True).returncode == 0
            self.assertTrue(known, f"the image installs {package}, which Debian does not know here")
        provided = dependency_closure(slim_base(installed) | set(packages), installed)
        listed = subprocess.run(["ldd", ARGS.binary], capture_output=True, text=True, check=True).stdout
        owners = owners_of(re.findall(r"=> (/\S+)", listed))
        self.assertTrue(owners, "ldd listed no libraries")
        unowned = [path for path, owner in owners.items() if owner is None]
        self.assertEqual(unowned, [], "libraries no installed package holds")
        missing = [f"{os.path.basename(path)} ({owner})" for path, owner in owners.items() if owner not in provided]
        self.assertEqual(missing, [], "libraries the image would lack")


class LiveReceiver(unittest.TestCase):
    """The real executable, configured as a pod of the Deployment would be."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="farrowlink-deploy-")
        cls.processes = []
        # Runs also when this set-up fails half-way (tearDownClass would not).
        cls.addClassCleanup(cls.stop_everything)
        objects = load_manifests(os.path.join(ARGS.source, "deploy", "kubernetes"))
        cls.deployment = one(objects, "Deployment")
        cls.container = container_of(cls.deployment)
        configmap = one(objects, "ConfigMap")
        secret = one(objects, "Secret")
        reference = next(e for e in cls.container["env"] if e["name"] == "FARROWLINK_RECEIVER_REDIS_PASSWORD")
        reference = reference["valueFrom"]["secretKeyRef"]
        cls.password = (secret.get("stringData") or {})[reference["key"]]

        cls.redis_port = free_port()
        cls.start(["redis-server", "--port", str(cls.redis_port), "--bind", "127.0.0.1", "--save", "",
                   "--appendonly", "no", "--dir", cls.work, "--requirepass", cls.password])
        wait_for("redis", lambda: subprocess.run(
            ["redis-cli", "-p", str(cls.redis_port), "--no-auth-warning", "-a", cls.password, "ping"],
            capture_output=True, text=True).stdout.strip() == "PONG")

        # The pod's environment, with what leaves this machine or binds a fixed port moved here.
        env = {"PATH": "/usr/bin:/bin"}
        for entry in cls.container["env"]:
            if "value" in entry:
                env[entry["name"]] = entry["value"]
            elif entry["valueFrom"]["secretKeyRef"] == reference:
                env[entry["name"]] = cls.password
        cls.port = free_port()
        env["FARROWLINK_RECEIVER_PORT"] = str(cls.port)
        cls.metrics_port = None
        if "FARROWLINK_RECEIVER_METRICS_ADDRESS" in env:
            cls.metrics_port = free_port()
            env["FARROWLINK_RECEIVER_METRICS_ADDRESS"] = f"127.0.0.1:{cls.metrics_port}"
        if "FARROWLINK_RECEIVER_JWKS_URL" in env:
            env["FARROWLINK_RECEIVER_JWKS_URL"] = f"http://127.0.0.1:{free_port()}/certs"  # refused: starts anyway
        folder, cls.key = os.path.split(env["FARROWLINK_RECEIVER_CONFIG_FILEPATH"])
        cls.mount = os.path.join(cls.work, folder.lstrip("/"))
        os.makedirs(cls.mount)
        env["FARROWLINK_RECEIVER_CONFIG_FILEPATH"] = os.path.join(cls.mount, cls.key)
        cls.configuration = json.loads(configmap["data"][cls.key])
        cls.configuration["redisHost"] = f"127.0.0.1:{cls.redis_port}"
        configmap_mount(cls.mount, cls.key, json.dumps(cls.configuration), "v1")

        cls.log = open(os.path.join(cls.work, "receiver.log"), "w+")
        cls.start([ARGS.binary, "listener", "receiver"], env=env, stdout=cls.log, stderr=subprocess.STDOUT)
        wait_for("the receiver's /ping", lambda: http_get(cls.port, "/ping")[0] is not None)

    @classmethod
    def start(cls, command, **options):
        options.setdefault("stdout", subprocess.DEVNULL)
        cls.processes.append(subprocess.Popen(command, **options))

    @classmethod
    def stop_everything(cls):
        for process in reversed(cls.processes):
            process.terminate()
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        shutil.rmtree(cls.work, ignore_errors=True)

    def log_text(self):
        self.log.flush()
        with open(self.log.name, errors="replace") as stream:
            return stream.read()

    def test_probe_paths_answer(self):
        for probe in ("readinessProbe", "livenessProbe"):
            path = self.container[probe]["httpGet"]["path"]
            status, body = http_get(self.port, path)
            self.assertEqual(status, 200, f"{probe} GET {path}: {body!r}\n{self.log_text()}")

    def reloads(self):
        """The receiver's count of successful configuration reloads, from its figures."""
        port = self.metrics_port or self.port
        _, body = http_get(port, "/metrics", {"Accept": "text/plain"})
        found = re.search(r'^farrowlink_receiver_config_reloads_total\{result="ok"\} (\d+)', body, re.MULTILINE)
        return int(found.group(1)) if found else None

    def test_configmap_update_is_reloaded(self):
        before = self.reloads()
        self.assertIsNotNone(before, f"no reload count in the figures\n{self.log_text()}")
        updated = dict(self.configuration)
        updated["tunnels"] = self.configuration["tunnels"] + [{
            "hostname": "added.internal", "listenPort": 8080, "transport": "tcp",
            "targetHost": "127.0.0.1", "targetPort": 8080, "roles": ["ops"]}]
        configmap_mount(self.mount, self.key, json.dumps(updated), "v2")
        wait_for("the swapped ..data link to be reloaded", lambda: (self.reloads() or 0) > before)

    def test_figures_and_tunnel_list_answer_only_where_meant(self):
        self.assertIsNotNone(self.metrics_port, "the pod sets a metrics address")
        for path in ("/metrics", "/tunnel/list"):
            status, body = http_get(self.port, path, {"Accept": "text/plain"})
            self.assertEqual(status, 404, f"{path} on the tunnel port: {body[:200]!r}")
        status, body = http_get(self.metrics_port, "/metrics", {"Accept": "text/plain"})
        self.assertEqual(status, 200, f"/metrics on the metrics address\n{self.log_text()}")
        self.assertIn("farrowlink_build_info", body)

    def test_token_store_is_reached_with_the_secrets_password(self):
        # A tunnel upgrade that carries only the cookie makes the receiver look the cookie up.
        first = self.configuration["tunnels"][0]
        tunnel = hashlib.sha256(f"{first['hostname']}:{first['listenPort']}".encode()).hexdigest()
        cookie = self.configuration["cookie"]
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as upgrade:
            upgrade.sendall((f"GET /ws/{tunnel} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                             "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             f"Cookie: {cookie}=not-a-stored-login\r\n\r\n").encode())
            answer = upgrade.recv(4096).decode(errors="replace")
        self.assertIn(" 401 ", answer.splitlines()[0] if answer else "", "a cookie with no stored login")
        stats = redis_info(self.redis_port, self.password, "commandstats")
        errors = redis_info(self.redis_port, self.password, "errorstats")
        self.assertNotRegex(errors, r"errorstat_(NOAUTH|WRONGPASS)", f"Redis refused the receiver\n{errors}")
        self.assertIn("cmdstat_get:", stats, f"the receiver asked Redis for the cookie\n{self.log_text()}")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--source", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.binary = os.path.abspath(ARGS.binary)
    for tool in ("redis-server", "redis-cli", "dpkg-query", "ldd"):
        if not shutil.which(tool):
            print(f"{tool} is not installed: skipped")
            return 77
    program = unittest.main(argv=[sys.argv[0], "-v"] + rest, exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
