#include "config.hpp"

#include "config_parser/config.hpp"
#include "core/exception.hpp"

#include <tuple>

namespace nkp {

namespace {

using libs::config::value;

std::string invalid(const std::string& _reason) {
    return "Config file is invalid: " + _reason;
}

// An optional key: absent (its object included), the default; present, it must be a T.
template <class T>
libs::config::result<T> optional_key(const libs::config::config& _file,
                                     std::initializer_list<std::string> _path, T _default) {
    const libs::config::dictionary* parent = &_file.get_root();
    for (auto key = _path.begin(); key + 1 != _path.end(); ++key) {
        const auto object = parent->get<const libs::config::dictionary&>(*key);
        if (!object) {
            return _default;
        }
        parent = &*object;
    }
    if (!parent->get_value(*(_path.end() - 1))) {
        return _default;
    }
    return _file.get_by_path<T>(_path);
}

// The value when it is positive, otherwise the reason.
template <class T>
libs::config::result<T> positive(libs::config::result<T> _result, const std::string& _path) {
    if (_result.ok() && !(_result.value() > 0)) {
        return libs::config::error_reason{_path + ": not a positive number"};
    }
    return _result;
}

} // namespace

config::config(std::istream& _stream) {
    using libs::config::type;
    const auto file = libs::config::config::create<type::json>(_stream);

    const auto required = file->get_by_path<std::string>({"system", "pidfile"}) +
                          file->get_by_path<std::string>({"system", "debug_port"}) +
                          file->get_by_path<bool>({"system", "local_debug"}) +
                          file->get_by_path<std::string>({"proxy", "output_port"}) +
                          file->get_by_path<std::string>({"server", "url"}) +
                          positive(file->get_by_path<double>({"server", "timeout"}),
                                   "server.timeout") +
                          file->get_by_path<std::string>({"redis", "host"}) +
                          file->get_by_path<int>({"redis", "port"}) +
                          file->get_by_path<std::string>({"redis", "password"}) +
                          file->get_by_path<value::array>({"zone_types"}) +
                          positive(optional_key(*file, {"server", "connections"},
                                                DEFAULT_CONNECTIONS),
                                   "server.connections") +
                          optional_key(*file, {"debug", "modify_server_state"}, true);
    if (!required.ok()) {
        throw libs::core::exception(invalid(required.reason()), CORE_SOURCE_LOCATION);
    }

    value::array types;
    std::tie(system.pidfile, system.debug_port, system.local_debug, proxy.output_port, server.url,
             server.timeout, redis.host, redis.port, redis.password, types, server.connections,
             modify_server_state) = required.value();

    std::set<std::string, std::less<>> read_types;
    std::size_t index = 0;
    for (const auto& type_name : types) {
        const auto name = type_name.as_string();
        if (!name) {
            throw libs::core::exception(
                invalid("zone_types: not a zone type: " + std::to_string(index)),
                CORE_SOURCE_LOCATION);
        }
        read_types.insert(*name);
        ++index;
    }
    zone_types = std::move(read_types);
}

} // namespace nkp
