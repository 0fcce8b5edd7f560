/*
 * Hashes a password with bcrypt at the given cost using the reentrant crypt calls and returns the
 * full hash string; throws when no salt setting can be made.
 */
#include "test_support/password_hash.hpp"

#include <crypt.h>

#include <stdexcept>

namespace nkp::test_support {

std::string bcrypt_hash(const std::string& _password, unsigned long _cost) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$2b$", _cost, nullptr, 0, setting, sizeof(setting))) {
        throw std::runtime_error("cannot make a bcrypt salt");
    }
    crypt_data data{};
    return crypt_r(_password.c_str(), setting, &data);
}

} // namespace nkp::test_support
