// Decoding of the configuration file. The rules follow what operators of the receiver rely
// on: keys match without regard to case, a key the file leaves out keeps its value, a value
// of the wrong type leaves just its field (the first such failure is reported), and a file
// that is not JSON changes nothing.
#include <sstream>

#include <nlohmann/json.hpp>

#include "lib/json/decode.h"
#include "receiver/config/config.h"
#include "receiver/store/sentinel.h"

namespace farrowlink::receiver::config {
namespace {

using Json = nlohmann::ordered_json;
// Lenient: a value of the wrong type leaves its field and the rest still loads.
using Decoder = json::Decoder<Json>;

// The first failure's text, as the decode functions report it.
std::optional<std::string> ErrorText(const Decoder& decoder) {
  if (!decoder.error()) return std::nullopt;
  return decoder.error()->text();
}

// Builds a new list and moves it into out only at the end, so a value that is not an array leaves
// the earlier list, while null clears it. Entries start from defaults, not from their earlier
// contents: a tunnel that loses its listenPort gets 0.
template <class Entry, class DecodeEntry>
void DecodeList(Decoder& decoder, const Json& value, std::string_view field,
                std::optional<std::vector<Entry>>& out, DecodeEntry&& decode_entry) {
  if (value.is_null()) {
    out.reset();
    return;
  }
  if (!value.is_array()) {
    decoder.TypeError(value, field, "array");
    return;
  }
  std::vector<Entry> list;
  list.reserve(value.size());
  for (const Json& element : value) {
    // The slot is added before the element is looked at, so null or a wrong type still takes up
    // its position. [{...}, 5, {...}] gives three entries with a default one in the middle, and
    // index 2 stays the same tunnel in both views, which GetTunnelEntry relies on.
    list.emplace_back();
    if (element.is_null()) continue;
    if (!element.is_object()) {
      decoder.TypeError(element, field, "object");
      continue;
    }
    decode_entry(element, list.back());
  }
  out = std::move(list);
}

// A list of host:port (the sentinels, the allowed primaries): every entry host:port, or the
// list is not taken (a partial list could leave out the only sentinel that answers, or the
// primary itself). null empties it.
void DecodeHostPorts(Decoder& decoder, const Json& value, std::string_view field, std::vector<std::string>& out) {
  StringList list;
  if (!decoder.Texts(value, field, list)) return;
  if (!value.is_null() && !value.is_array()) return;  // the type error is recorded
  // The raw elements are checked as well, so one bad entry, as in ["a:1", 7], drops the whole new
  // list and out keeps what it held.
  if (value.is_array())
    for (const Json& entry : value)
      if (!entry.is_string()) {  // null included: no server is called ""
        decoder.TypeError(entry, field, "string");
        return;
      }
  std::vector<std::string> entries = list.value_or(std::vector<std::string>{});
  for (const std::string& entry : entries)
    if (auto problem = store::HostPortProblem(entry)) {
      decoder.Failure(Error(std::string(field) + ": " + *problem));
      return;
    }
  out = std::move(entries);
}

// The first JSON value of the text; trailing content is not read.
std::optional<Json> ParseFirstValue(std::string_view text, std::string& error) {
  // Empty or blank text gets a fixed message here instead of the parser's own.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    error = "EOF";
    return std::nullopt;
  }
  try {
    // Extraction from a stream stops after one value, where Json::parse on the string would reject
    // what follows: {"a":1} x gives the object.
    std::istringstream stream{std::string(text)};
    Json value;
    stream >> value;
    return value;
  } catch (const nlohmann::json::exception& failure) {
    error = json::ParseErrorText(failure.what());
    return std::nullopt;
  }
}

}  // namespace

// Parses the text again with the function the decoders use, so its answer agrees with theirs. Load
// needs it because a decoder's returned text may also be a type error, after which other fields
// have been applied. Text such as 5 or null gives nullopt here, since it is JSON.
std::optional<std::string> SyntaxError(std::string_view text) {
  std::string error;
  if (ParseFirstValue(text, error)) return std::nullopt;
  return error;
}

// Parses, then decodes into a copy of target that replaces it at the end. The copy is what makes a
// left-out key keep its value, and the early returns leave target untouched.
std::optional<std::string> DecodeTunnelConfig(std::string_view text, TunnelConfig& target) {
  std::string syntax_error;
  auto document = ParseFirstValue(text, syntax_error);
  if (!document) return syntax_error;
  if (document->is_null()) return std::nullopt;
  Decoder decoder({.mode = json::Mode::kLenient});
  if (!document->is_object()) {
    decoder.TypeError(*document, "TunnelConfig", "TunnelConfig");
    return ErrorText(decoder);
  }
  TunnelConfig result = target;
  decoder.Fields(*document, {"tunnels", "redis"}, [&](std::string_view name, const Json& value) {
    if (name == "tunnels") {
      DecodeList(decoder, value, "TunnelConfig.tunnels", result.Tunnels, [&](const Json& entry, InternalTunnelConfig& out) {
        // The last else takes the one listed name that has no branch, so a name added to this list
        // needs its own branch or its value ends up in TunnelId. Load later overwrites TunnelId
        // with the hash of hostname and port.
        decoder.Fields(entry, {"hostname", "listenPort", "transport", "targetPort", "targetHost", "tunnelId"},
                       [&](std::string_view key, const Json& v) {
                         if (key == "hostname") decoder.Text(v, "TunnelConfig.tunnels.hostname", out.Hostname);
                         else if (key == "listenPort") decoder.Integer(v, "TunnelConfig.tunnels.listenPort", out.ListenPort);
                         else if (key == "transport") decoder.Text(v, "TunnelConfig.tunnels.transport", out.Transport);
                         else if (key == "targetPort") decoder.Integer(v, "TunnelConfig.tunnels.targetPort", out.TargetPort);
                         else if (key == "targetHost") decoder.Text(v, "TunnelConfig.tunnels.targetHost", out.TargetHost);
                         else decoder.Text(v, "TunnelConfig.tunnels.tunnelId", out.TunnelId);
                       });
      });
    } else if (!value.is_null()) {
      // A null redis leaves host and port as they are, unlike null for tunnels, which clears the
      // list.
      if (!value.is_object()) {
        decoder.TypeError(value, "TunnelConfig.redis", "Redis");
        return;
      }
      // These fields are written straight into the copied Redis, so a file with only port keeps
      // the earlier host.
      decoder.Fields(value, {"host", "port"}, [&](std::string_view key, const Json& v) {
        if (key == "host") decoder.Text(v, "TunnelConfig.redis.host", result.Redis.Host);
        else decoder.Integer(v, "TunnelConfig.redis.port", result.Redis.Port);
      });
    }
  });
  target = std::move(result);
  return ErrorText(decoder);
}

// Works like DecodeTunnelConfig on the same text and reads the same tunnels key, but into the
// external view. The rule that spans two keys waits until Fields has returned.
std::optional<std::string> DecodeProfileConfig(std::string_view text, ProfileConfig& target) {
  std::string syntax_error;
  auto document = ParseFirstValue(text, syntax_error);
  if (!document) return syntax_error;
  if (document->is_null()) return std::nullopt;
  Decoder decoder({.mode = json::Mode::kLenient});
  if (!document->is_object()) {
    decoder.TypeError(*document, "ProfileConfig", "ProfileConfig");
    return ErrorText(decoder);
  }
  ProfileConfig result = target;
  decoder.Fields(*document,
                 {"cookie", "authz", "upgraderDisabled", "redisHost", "redisPassword", "redisSentinels",
                  "redisMasterName", "redisSentinelPassword", "redisAllowedPrimaries", "redisExpiry", "tunnels"},
                 [&](std::string_view name, const Json& value) {
                   if (name == "cookie") decoder.Text(value, "ProfileConfig.cookie", result.Cookie);
                   else if (name == "authz") {
                     // Fail closed: a switch that does not read as a boolean ("true", 1, null)
                     // is a mistake in the file, and guessing "off" would open every tunnel.
                     if (value.is_boolean()) result.Authz = value.get<bool>();
                     else {
                       // The earlier value is not kept here: "false" in quotes is reported and
                       // still turns authz on, even if it was off before. Leaving the key out does
                       // keep it.
                       decoder.TypeError(value, "ProfileConfig.authz", "bool");
                       result.Authz = true;
                     }
                   }
                   else if (name == "upgraderDisabled")
                     decoder.Boolean(value, "ProfileConfig.upgraderDisabled", result.UpgraderDisabled);
                   else if (name == "redisHost") decoder.Text(value, "ProfileConfig.redisHost", result.RedisHost);
                   else if (name == "redisPassword")
                     decoder.Text(value, "ProfileConfig.redisPassword", result.RedisPassword);
                   else if (name == "redisSentinels")
                     DecodeHostPorts(decoder, value, "ProfileConfig.redisSentinels", result.RedisSentinels);
                   else if (name == "redisAllowedPrimaries")
                     DecodeHostPorts(decoder, value, "ProfileConfig.redisAllowedPrimaries", result.RedisAllowedPrimaries);
                   else if (name == "redisMasterName") {
                     // Decoded into a scratch copy, so a name that fails the check below leaves
                     // the earlier one in place.
                     std::string master_name = result.RedisMasterName;
                     decoder.Text(value, "ProfileConfig.redisMasterName", master_name);
                     // The name check counts only for a string from the file; a value of another
                     // type takes the else branch and adds no name failure.
                     if (auto problem = store::MasterNameProblem(master_name); problem && value.is_string())
                       decoder.Failure(Error("ProfileConfig.redisMasterName: " + *problem));
                     else result.RedisMasterName = std::move(master_name);
                   } else if (name == "redisSentinelPassword")
                     decoder.Text(value, "ProfileConfig.redisSentinelPassword", result.RedisSentinelPassword);
                   else if (name == "redisExpiry") {
                     // The file gives nanoseconds: 3600000000000 is one hour, and 3600 would be
                     // 3.6 microseconds. Starting from the current count keeps it when the value
                     // has the wrong type, and GetTokenExpirySeconds reads 0 as 12 hours.
                     std::int64_t nanos = result.RedisTokenExpiry.count();
                     decoder.Integer(value, "ProfileConfig.redisExpiry", nanos);
                     result.RedisTokenExpiry = std::chrono::nanoseconds(nanos);
                   } else {
                     DecodeList(decoder, value, "ProfileConfig.tunnels", result.Profile,
                                [&](const Json& entry, ExternalTunnelConfig& out) {
                                  decoder.Fields(entry,
                                                 {"hostname", "listenPort", "transport", "friendlyName", "iconUrl",
                                                  "action", "details", "roles"},
                                                 [&](std::string_view key, const Json& v) {
                                                   // Failures name the key's path, for example
                                                   // ProfileConfig.tunnels.roles, but not which entry
                                                   // of the list it was in.
                                                   const std::string field = "ProfileConfig.tunnels." + std::string(key);
                                                   if (key == "hostname") decoder.Text(v, field, out.Hostname);
                                                   else if (key == "listenPort") decoder.Integer(v, field, out.ListenPort);
                                                   else if (key == "transport") decoder.Text(v, field, out.Transport);
                                                   else if (key == "friendlyName") decoder.Text(v, field, out.FriendlyName);
                                                   else if (key == "iconUrl") decoder.Text(v, field, out.IconUrl);
                                                   else if (key == "action") decoder.Text(v, field, out.Action);
                                                   else if (key == "details") decoder.Texts(v, field, out.Details);
                                                   else decoder.Texts(v, field, out.Roles);
                                                 });
                                });
                   }
                 });
  // Sentinels cannot be asked without the name of what they watch: the pair is taken together.
  if (!result.RedisSentinels.empty() && result.RedisMasterName.empty()) {
    // Checked after all keys are read, as redisMasterName may come after redisSentinels in the
    // file or be carried over from target.
    decoder.Failure(Error("ProfileConfig.redisMasterName: required with redisSentinels"));
    // Only the sentinels go back to their earlier value; the other fields still apply. On a first
    // load that value is an empty list, so GetRedisHost returns redisHost.
    result.RedisSentinels = target.RedisSentinels;
  }
  target = std::move(result);
  return ErrorText(decoder);
}

namespace {
// Keeps an absent list apart from an empty one: nullopt becomes null, a list without entries
// becomes [].
nlohmann::ordered_json ListOrNull(const StringList& list) { return list ? nlohmann::ordered_json(*list) : nlohmann::ordered_json(nullptr); }
}  // namespace

// The JSON library finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of their types. ordered_json keeps the keys in the order written here.
void to_json(nlohmann::ordered_json& out, const InternalTunnelConfig& v) {
  out = {{"hostname", v.Hostname}, {"listenPort", v.ListenPort}, {"transport", v.Transport},
         {"targetPort", v.TargetPort}, {"targetHost", v.TargetHost}, {"tunnelId", v.TunnelId}};
}
void to_json(nlohmann::ordered_json& out, const config::Redis& v) { out = {{"host", v.Host}, {"port", v.Port}}; }
void to_json(nlohmann::ordered_json& out, const TunnelConfig& v) {
  // Converting the vector calls the InternalTunnelConfig overload for each entry, so targetHost
  // and targetPort are part of this output.
  out = {{"tunnels", v.Tunnels ? nlohmann::ordered_json(*v.Tunnels) : nlohmann::ordered_json(nullptr)}, {"redis", v.Redis}};
}
void to_json(nlohmann::ordered_json& out, const ExternalTunnelConfig& v) {
  out = {{"hostname", v.Hostname}, {"listenPort", v.ListenPort}, {"transport", v.Transport},
         {"friendlyName", v.FriendlyName}, {"iconUrl", v.IconUrl}, {"action", v.Action},
         {"details", ListOrNull(v.Details)}, {"roles", ListOrNull(v.Roles)}};
}

}  // namespace farrowlink::receiver::config
