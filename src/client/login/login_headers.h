// How `profile get` hands client credentials to the client service: request headers of GET
// /profile on the sealed control channel, beside the bearer token ("Authorization") when the
// command line fetched that itself. Shared by the command line and the service.
#pragma once

namespace farrowlink::client::login {

inline constexpr char kClientIdHeader[] = "X-Farrowlink-Client-Id";
inline constexpr char kConfigurationUrlHeader[] = "X-Farrowlink-Openid-Configuration-Url";
// The secret itself, kept by the service in memory to renew the token.
inline constexpr char kClientSecretHeader[] = "X-Farrowlink-Client-Secret";
// The name of the command line's environment variable the secret came from, remembered so that
// `profile get` with no flags reads it again.
inline constexpr char kClientSecretEnvHeader[] = "X-Farrowlink-Client-Secret-Env";
// An absolute path instead of the secret: the service reads the file itself, with the rights of
// the user who asks, and fetches the token.
inline constexpr char kClientSecretFileHeader[] = "X-Farrowlink-Client-Secret-File";
// kLoginAgain: log in with the credentials the service remembers for the profile.
inline constexpr char kLoginHeader[] = "X-Farrowlink-Login";
inline constexpr char kLoginAgain[] = "again";

}  // namespace farrowlink::client::login
