/*
 * Gives read access to a trackable object held as JSON. trackable_object_impl holds the JSON
 * through its private json_source base. Its nested views (node_impl, position_impl,
 * tag_config_impl and the two t2t classes) each see a part of that JSON through json_part, and
 * object_value members reach them. Each getter passes one lazy_value member and a JSON key to get,
 * so a field is read when its getter is called. The return types separate fields that may be
 * absent (boost::optional) from required ones.
 */
#pragma once

#include "context_utils/objects/trackable_object.hpp"
#include "for_each_element.hpp"
#include "json_source.hpp"

namespace nkp::libs::context_utils::objects {

class trackable_object_impl final : public trackable_object, private json_source {
public:
    // The node as seen from a trackable object has two required fields, responsiveness and MAC
    // address. The node_impl in win_anchor_impl also has a node_id.
    class node_impl final : public node, private json_part {
    public:
        explicit node_impl(const Json::Value& _json)
            : json_part(_json) {}
        bool get_responsive() const override {
            return m_responsive.get(m_json_value, "responsive");
        }
        const std::string& get_mac_address() const override {
            return m_mac_address.get(m_json_value, "mac_address");
        }

    private:
        lazy_value<bool_value> m_responsive;
        lazy_value<string_value> m_mac_address;
    };

    // Once a position is present, the three coordinates and sl_id are all required. The position
    // itself is optional in trackable_object_impl.
    class position_impl final : public position, private json_part {
    public:
        explicit position_impl(const Json::Value& _json)
            : json_part(_json) {}
        int get_x() const override { return m_x.get(m_json_value, "x"); }
        int get_y() const override { return m_y.get(m_json_value, "y"); }
        int get_z() const override { return m_z.get(m_json_value, "z"); }
        const std::string& get_sl_id() const override { return m_sl_id.get(m_json_value, "sl_id"); }

    private:
        lazy_value<numeric_value> m_x;
        lazy_value<numeric_value> m_y;
        lazy_value<numeric_value> m_z;
        lazy_value<string_value> m_sl_id;
    };

    // Unlike node and position, the tag config is required, because m_tag_config is not wrapped in
    // optional_value. Its t2t_no_alarm array and t2t_cfg object are optional.
    class tag_config_impl final : public tag_config, private json_part {
    public:
        // One element of the optional t2t_no_alarm array, seen through its own JSON object.
        class t2t_no_alarm_item_impl final : public t2t_no_alarm_item, private json_part {
        public:
            explicit t2t_no_alarm_item_impl(const Json::Value& _json)
                : json_part(_json) {}
            const std::string& get_mac() const override {
                // A third argument is passed with the key: the path t2t_no_alarm.mac from the tag
                // config. trackable_in_zone_impl does the same for its entered fields.
                return m_mac.get(m_json_value, "mac", "t2t_no_alarm.mac");
            }

        private:
            lazy_value<string_value> m_mac;
        };

        // Tag-to-tag settings where every member is an optional_value, so each getter returns a
        // boost::optional. The string fields come back as optional references.
        class t2t_cfg_impl final : public t2t_cfg, private json_part {
        public:
            explicit t2t_cfg_impl(const Json::Value& _json)
                : json_part(_json) {}
            boost::optional<const std::string&> get_role() const override {
                return m_role.get(m_json_value, "role");
            }
            boost::optional<bool> get_alarm_back() const override {
                return m_alarm_back.get(m_json_value, "alarm_back");
            }
            boost::optional<unsigned int> get_distance() const override {
                return m_distance.get(m_json_value, "distance");
            }
            boost::optional<unsigned int> get_angle() const override {
                return m_angle.get(m_json_value, "angle");
            }
            boost::optional<unsigned int> get_delay() const override {
                return m_delay.get(m_json_value, "delay");
            }
            boost::optional<const std::string&> get_pin() const override {
                return m_pin.get(m_json_value, "pin");
            }
            boost::optional<unsigned int> get_alert_distance() const override {
                return m_alert_distance.get(m_json_value, "alert_distance");
            }
            boost::optional<unsigned int> get_safe_distance() const override {
                return m_safe_distance.get(m_json_value, "safe_distance");
            }
            boost::optional<bool> get_buzzer() const override {
                return m_buzzer.get(m_json_value, "buzzer");
            }
            boost::optional<bool> get_haptic() const override {
                return m_haptic.get(m_json_value, "haptic");
            }

        private:
            lazy_value<optional_value<string_value>> m_role;
            lazy_value<optional_value<bool_value>> m_alarm_back;
            lazy_value<optional_value<unumeric_value>> m_distance;
            lazy_value<optional_value<unumeric_value>> m_angle;
            // delay is read through uint_value, while distance, angle, alert_distance and
            // safe_distance use unumeric_value. All of them reach the caller as unsigned int.
            lazy_value<optional_value<uint_value>> m_delay;
            lazy_value<optional_value<string_value>> m_pin;
            lazy_value<optional_value<unumeric_value>> m_alert_distance;
            lazy_value<optional_value<unumeric_value>> m_safe_distance;
            lazy_value<optional_value<bool_value>> m_buzzer;
            lazy_value<optional_value<bool_value>> m_haptic;
        };

        explicit tag_config_impl(const Json::Value& _json)
            : json_part(_json) {}
        bool get_stationary() const override {
            return m_stationary.get(m_json_value, "stationary");
        }
        // Walks the optional t2t_no_alarm array with for_each_element and hands each element's
        // t2t_no_alarm_item view to the callback. The bool result is whatever for_each_element
        // returns.
        bool for_each_t2t_no_alarm_item(const t2t_no_alarm_callback& _callback) const override {
            return for_each_element(m_t2t_no_alarm.get(m_json_value, "t2t_no_alarm"), _callback);
        }
        boost::optional<const t2t_cfg&> get_t2t_cfg() const override {
            return m_t2t_cfg.get(m_json_value, "t2t_cfg");
        }

    private:
        lazy_value<bool_value> m_stationary;
        // The array elements are set up with do_not_sort_values, while m_groups further down uses
        // sort_values.
        lazy_value<optional_value<array_value<
            object_value<t2t_no_alarm_item, t2t_no_alarm_item_impl>, do_not_sort_values>>>
            m_t2t_no_alarm;
        lazy_value<optional_value<object_value<t2t_cfg, t2t_cfg_impl>>> m_t2t_cfg;
    };

    // Takes one element of the server's list by value and moves it into json_source. The second
    // constructor builds from a notify message. The repository manager uses the second one for
    // create, update and delete messages.
    explicit trackable_object_impl(json_object _json)
        : json_source(std::move(_json)) {}
    explicit trackable_object_impl(const json_notify& _json)
        : json_source(_json) {}

    // trackable_object
    const std::string& get_uid() const override { return m_uid.get(m_json_value, "uid"); }
    const std::string& get_name() const override { return m_name.get(m_json_value, "name"); }
    boost::optional<const node&> get_node() const override {
        return m_node.get(m_json_value, "node");
    }
    const std::string& get_project_uid() const override {
        return m_project_uid.get(m_json_value, "project_uid");
    }
    const std::string& get_company_uid() const override {
        return m_company_uid.get(m_json_value, "company_uid");
    }
    boost::optional<const position&> get_position() const override {
        return m_position.get(m_json_value, "position");
    }
    // This is not read from a key of this class: the time comes from json_source's updated_at. The
    // repository manager passes it to update_or_add and remove as the change's time.
    core::timestamp get_updated_at() const override { return updated_at(); }
    boost::optional<const std::string&> get_self_zone_uid() const override {
        return m_self_zone_uid.get(m_json_value, "self_zone_uid");
    }
    // The groups list is optional as a whole. When present, it comes back as a reference to the
    // vector of strings held by m_groups.
    boost::optional<const std::vector<std::string>&> get_groups() const override {
        return m_groups.get(m_json_value, "groups");
    }
    // default_height is required and read through numeric_value, the same reader as the position
    // coordinates, then returned as int.
    int get_default_height() const override {
        return m_default_height.get(m_json_value, "default_height");
    }
    const std::string& get_type() const override { return m_type.get(m_json_value, "type"); }
    const std::string& get_category() const override {
        return m_category.get(m_json_value, "category");
    }
    // Returns a plain reference, not an optional, because tag_config must be present.
    const tag_config& get_tag_config() const override {
        return m_tag_config.get(m_json_value, "tag_config");
    }

private:
    lazy_value<string_value> m_uid;
    lazy_value<string_value> m_name;
    lazy_value<optional_value<object_value<node, node_impl>>> m_node;
    lazy_value<string_value> m_project_uid;
    lazy_value<string_value> m_company_uid;
    lazy_value<optional_value<object_value<position, position_impl>>> m_position;
    lazy_value<optional_value<string_value>> m_self_zone_uid;
    // Uses sort_values, whereas the t2t_no_alarm array uses do_not_sort_values, so the two arrays
    // are set up with different ordering options.
    lazy_value<optional_value<array_value<string_value, sort_values>>> m_groups;
    lazy_value<numeric_value> m_default_height;
    lazy_value<string_value> m_type;
    lazy_value<string_value> m_category;
    lazy_value<object_value<tag_config, tag_config_impl>> m_tag_config;
};

} // namespace nkp::libs::context_utils::objects
