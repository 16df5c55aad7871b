// The identity provider's signing keys as the receiver holds them: from a key file
// (FARROWLINK_RECEIVER_JWT_KEYS_FILE, a JWK Set or PEM public keys) and/or fetched from the
// provider (FARROWLINK_RECEIVER_JWKS_URL) at start-up and again when a token names a key id
// the receiver does not know (the provider rotated its keys).
#pragma once

#include "receiver/auth/jwks.h"
#include "receiver/auth/jwt.h"

namespace farrowlink::receiver::auth {

// Loads the keys and reads the issuer and audience settings. Runs once at start-up.
void InitializeSigningKeys(bool authz);

KeySet CurrentSigningKeys();
VerifyOptions CurrentVerifyOptions();

// Fetches the provider's key set again, at most once every 30 seconds; true when new keys were
// loaded. Blocks: call it from the blocking pool.
bool RefreshSigningKeys();

// For tests and in-process use: replaces the keys and options directly.
void SetSigningKeys(KeySet keys, VerifyOptions options);

}  // namespace farrowlink::receiver::auth
