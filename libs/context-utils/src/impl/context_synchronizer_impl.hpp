/*
 * Declares the context_synchronizer implementation. It owns one context_updater for notify and
 * position text and one context_initializer for the REST server, and both use the client and loop
 * passed in by reference. Notify and pos text go straight to the updater and initialize goes to
 * the initializer. The other members wrap callbacks or build repository managers through the two
 * make templates.
 */
#pragma once

#include "context_initializer.hpp"
#include "context_updater.hpp"
#include "context_utils/context_synchronizer.hpp"

namespace nkp::libs::context_utils {

class context_synchronizer_impl final : public context_synchronizer {
public:
    context_synchronizer_impl(core::http::client& _http_client, core::events_loop& _events_loop,
                              const core::component_logger& _logger,
                              std::chrono::milliseconds _retry_pause);

    // context_synchronizer
    void handle_notify(const std::string& _text) override {
        m_context_updater.handle_notify(_text);
    }
    // Replays only the creating callbacks registered before this call, so the on_*_creating
    // methods must come first.
    void initialize() override { m_context_initializer.initialize(); }
    void handle_pos(const std::string& _text) override { m_context_updater.handle_pos(_text); }
    zones_ptr make_zones(std::chrono::nanoseconds _forced_update_period) override;
    loading::ptr load_zones(std::chrono::nanoseconds _forced_update_period,
                            std::function<void(zones_ptr)> _loaded,
                            std::set<std::string, std::less<>> _zone_types) override;
    void on_zone_creating(zone_callback _callback) override;
    void on_zone_updating(zone_callback _callback) override;
    void on_zone_deleting(zone_deleting_callback _callback) override;
    bool for_each_zone_on_server(const bool_zone_callback& _callback) override;
    trackable_objects_ptr
    make_trackable_objects(std::chrono::nanoseconds _forced_update_period) override;
    void on_trackable_object_creating(trackable_object_callback _callback) override;
    void on_trackable_object_updating(trackable_object_callback _callback) override;
    void on_trackable_object_deleting(trackable_object_deleting_callback _callback) override;
    bool
    for_each_trackable_object_on_server(const bool_trackable_object_callback& _callback) override;
    win_anchors_ptr make_win_anchors(std::chrono::nanoseconds _forced_update_period) override;
    sublocations_ptr make_sublocations(std::chrono::nanoseconds _forced_update_period) override;
    nodes_ptr make_nodes(std::chrono::nanoseconds _forced_update_period) override;
    bool for_each_alarm_on_server(const bool_alarm_callback& _callback) override;
    void on_pos(pos_callback _callback) override;
    void on_trackable_object_association_creating(
        trackable_object_association_callback _callback) override;
    void on_trackable_object_association_updating(
        trackable_object_association_callback _callback) override;
    void on_trackable_object_groups_updating(trackable_object_groups_callback _callback) override;

private:
    // Builds a manager that starts without an answer.
    template <class T, class Impl>
    std::unique_ptr<objects_repository_manager<T>> make(const object_info& _info,
                                                        std::chrono::nanoseconds _period);
    // Builds a manager seeded with an already fetched answer and the selection that answer was
    // fetched with.
    template <class T, class Impl>
    std::unique_ptr<objects_repository_manager<T>>
    make(const object_info& _info, std::chrono::nanoseconds _period, json_answer _answer,
         context_initializer::selection _selection);

    core::http::client& m_http_client;
    core::events_loop& m_events_loop;
    core::component_logger::ptr m_logger;
    context_updater m_context_updater;
    // Declared after m_logger, whose object it holds by reference, so the logger is built before
    // it and destroyed after it.
    context_initializer m_context_initializer;
};

} // namespace nkp::libs::context_utils
