#pragma once

#include <string>

namespace nkp::test_support {

// A bcrypt hash of the password, as an operator would make one for metrics.users (a cheap
// cost by default, for speed; each step of the cost doubles the time of a check). Throws
// std::runtime_error when no salt can be made.
std::string bcrypt_hash(const std::string& _password, unsigned long _cost = 5);

} // namespace nkp::test_support
