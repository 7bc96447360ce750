#pragma once
// The environment overrides of the configuration and the lines that report the result.
#include <functional>
#include <string>

#include "conf/app.hpp"

namespace wren::conf {

// The value of an environment variable; empty when unset.
using Getenv = std::function<std::string(const char* name)>;
std::string ProcessEnv(const char* name);

// Applies IGNORE_USER_TYPE, CONFIGER_MONGO, CONFIGER_REDIS, CONFIGER_JWT, NATS, ISRELEASE and
// PUBLIC_BASE_URL in this order and gives the console lines that report the outcome.
// Secrets appear only as a fixed mask. A malformed variable is never an error.
std::string ApplyEnvironment(AppConf& c, const Getenv& getenv);

}  // namespace wren::conf
