#pragma once

#include "core/timestamp.hpp"

#include <string>
#include <string_view>

namespace nkp::context {

// One object's presence in one zone. The object and zone uids are the two parts of its own
// uid, held once: a site holds a million of these.
class zone_event {
public:
    // Note the order: the zone type comes before the zone id.
    zone_event(libs::core::timestamp _ts, std::string_view _obj_uid, std::string_view _zone_uid,
               std::string_view _zone_type, unsigned int _zone_id)
        : m_uid(make_uid(_obj_uid, _zone_uid))
        , m_ts(_ts)
        , m_obj_uid_size(static_cast<unsigned int>(_obj_uid.size()))
        , m_zone_id(_zone_id)
        , m_zone_type(&intern_zone_type(_zone_type)) {}

    // "<object uid>:<zone uid>", unescaped.
    static std::string make_uid(std::string_view _tr_object_uid, std::string_view _zone_uid) {
        std::string uid;
        uid.reserve(_tr_object_uid.size() + 1 + _zone_uid.size());
        uid.append(_tr_object_uid).append(1, ':').append(_zone_uid);
        return uid;
    }

    // The repository key.
    const std::string& get_uid() const { return m_uid; }
    libs::core::timestamp get_ts() const { return m_ts; }
    void set_ts(libs::core::timestamp _ts) { m_ts = _ts; }
    std::string_view get_obj_uid() const {
        return std::string_view(m_uid).substr(0, m_obj_uid_size);
    }
    std::string_view get_zone_uid() const {
        return std::string_view(m_uid).substr(m_obj_uid_size + 1);
    }
    const std::string& get_zone_type() const { return *m_zone_type; }
    void set_zone_type(std::string_view _zone_type) { m_zone_type = &intern_zone_type(_zone_type); }
    // 0 when the zone has no id.
    unsigned int get_zone_id() const { return m_zone_id; }
    void set_zone_id(unsigned int _zone_id) { m_zone_id = _zone_id; }

private:
    // Zone types are few and zone events many: each type's name is held once, for the life of
    // the process. Thread-safe.
    static const std::string& intern_zone_type(std::string_view _zone_type);

    std::string m_uid;
    libs::core::timestamp m_ts;
    unsigned int m_obj_uid_size;
    unsigned int m_zone_id;
    const std::string* m_zone_type;
};

} // namespace nkp::context
