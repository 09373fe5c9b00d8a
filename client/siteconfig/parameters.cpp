// The parameter service: each setting by id, the environment before the site
// file. Nothing is remembered between calls.
#include <cstdlib>
#include <cstring>

#include "brovaclient.h"
#include "siteconfig/parameters.h"

namespace {

constexpr char kEnvHome[] = "HOME";
constexpr char kEnvClientHome[] = "KORVEL_Brova_Client_Home";
constexpr char kEnvServer[] = "KORVEL_Server";
constexpr char kEnvPort[] = "KORVEL_TM";
constexpr char kEnvThreaded[] = "KORVEL_SERVER_THREADED";
constexpr char kEnvTimeout[] = "KORVEL_TM_TIMEOUT";

// A copy of an environment variable, or null when it is not set (an empty
// value is set).
char *copy_env(const char *name) {
  const char *value = std::getenv(name);
  return value ? strdup(value) : nullptr;
}

// The environment variable when it is set, else the key of the default site.
char *env_or_default_site(const char *name, const char *key) {
  if (std::getenv(name)) return copy_env(name);
  return get_value_for_key(key, nullptr);
}

int set_env(const char *name, const char *value) {
  if (!value) return -1;
  return setenv(name, value, 1) == 0 ? 0 : -1;
}

}  // namespace

char *brova::timeout_parameter() { return env_or_default_site(kEnvTimeout, "timeout"); }

extern "C" char *tm_get_parameter(unsigned int id) {
  switch (id) {
    case TM_PARAM_HOME: return copy_env(kEnvHome);
    case TM_PARAM_CLIENT_HOME: return copy_env(kEnvClientHome);
    case TM_PARAM_SERVER: return env_or_default_site(kEnvServer, "server");
    case TM_PARAM_PORT: return env_or_default_site(kEnvPort, "port");
    case TM_PARAM_THREADED: return copy_env(kEnvThreaded);
    case TM_PARAM_LASTFILE: return get_value_for_key("lastfile", nullptr);
    default: return nullptr;  // the site has no value to read; unknown ids neither
  }
}

extern "C" int tm_set_parameter(unsigned int id, const char *value) {
  switch (id) {
    case TM_PARAM_SITE: return value ? set_default_site(value) : -1;
    case TM_PARAM_SERVER: return set_env(kEnvServer, value);
    case TM_PARAM_PORT: return set_env(kEnvPort, value);
    case TM_PARAM_LASTFILE: return value ? set_value_for_key("lastfile", value, nullptr) : -1;
    default: return -1;
  }
}
