#pragma once

#include <string>

namespace nkp::test_support {

// A bcrypt hash of the password, as an operator would make one for metrics.users (cheapest
// cost, for speed). Throws std::runtime_error when no salt can be made.
std::string bcrypt_hash(const std::string& _password);

} // namespace nkp::test_support
