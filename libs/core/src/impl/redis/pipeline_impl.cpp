/*
 * Opens and wraps the asynchronous connection that commands are pipelined over. When sentinels are
 * configured, connection_attempt_impl asks them one by one for the master's address and keeps the
 * sentinel that answered subscribed to master switches. It then resolves and connects to the
 * server and hands a pipeline_impl, or a reason, to its callback from a posted handler.
 * pipeline_impl forwards sends to that connection and turns an error reply, a reply its callback
 * throws on, a master switch or the loss of the watching sentinel into a failure of the
 * connection.
 */
#include "pipeline_impl.hpp"

#include "core/exception.hpp"

#include <optional>
#include <sstream>

namespace nkp::libs::core::redis {

namespace {

const std::string SWITCH_CHANNEL = "+switch-master";

// The new master's "HOST:PORT" when the message is a switch of the named master: a message
// of the switch channel reads "<name> <old host> <old port> <new host> <new port>".
std::optional<std::string> switched_to(const reply_element& _message,
                                       const std::string& _master_name) {
    if (_message.get_type() != reply_type::ARRAY) {
        return std::nullopt;
    }
    const auto parts = _message.as_array();
    // A pub/sub message arrives as three parts: the word "message", the channel and the text.
    if (parts.size() != 3 || parts[0].try_string_view() != "message") {
        return std::nullopt;
    }
    std::istringstream words(parts[2].to_string());
    std::string name, old_host, old_port, new_host, new_port;
    words >> name >> old_host >> old_port >> new_host >> new_port;
    if (name != _master_name) {
        return std::nullopt;
    }
    return new_host + ":" + new_port;
}

} // namespace

pipeline_impl::pipeline_impl(async_context::ptr _connection, async_context::ptr _sentinel,
                             const std::string& _master_name)
    : m_connection(std::move(_connection))
    , m_sentinel(std::move(_sentinel)) {
    if (!m_sentinel) {
        return;
    }
    // A raw pointer: the callbacks are stored in m_sentinel, which is declared after m_connection
    // and so destroyed before it; keep that member order.
    auto* connection = m_connection.get();
    const auto sentinel = m_sentinel->get_endpoint().to_string();
    // These replace the callbacks the attempt set on the sentinel, which only recorded news while
    // connecting.
    m_sentinel->set_message_callback([connection, _master_name](const reply_element& _message) {
        if (const auto master = switched_to(_message, _master_name)) {
            connection->fail("the sentinels switched the master to " + *master);
        }
    });
    m_sentinel->set_failure_callback([connection, sentinel](const std::string& _reason) {
        connection->fail("lost the sentinel at " + sentinel + ": " + _reason);
    });
}

void pipeline_impl::set_failure_callback(failure_callback _callback) {
    m_connection->set_failure_callback(
        [callback = std::move(_callback), server = get_endpoint().to_string()](
            const std::string& _reason) { callback("Redis at " + server + ": " + _reason); });
}

void pipeline_impl::send(arguments _args, reply_callback _callback) {
    send(_args, std::move(_callback), false);
}

void pipeline_impl::send_ahead(arguments _args, reply_callback _callback) {
    send(_args, std::move(_callback), true);
}

void pipeline_impl::send(arguments _args, reply_callback _callback, bool _ahead) {
    async_context::callback on_reply;
    if (_callback) {
        // The command's name is kept from the first argument for messages, so _args must not be
        // empty when a callback is given.
        on_reply = [connection = m_connection.get(), name = std::string(_args.front()),
                    callback = std::move(_callback)](reply _reply) {
            if (connection->has_failed()) {
                return;
            }
            // An error reply never reaches the callback: it fails the whole connection instead.
            if (_reply.get_type() == reply_type::ERROR) {
                connection->fail("Command: " + name + ", error: " + _reply.to_string());
                return;
            }
            // Nothing may leave through hiredis: a reply the caller cannot use fails the
            // connection like an error reply.
            try {
                callback(_reply);
            } catch (const std::exception& _error) {
                connection->fail("Command: " + name + ", unexpected reply: " + _error.what());
            }
        };
    }
    try {
        m_connection->run_command(_args, std::move(on_reply), _ahead);
    } catch (...) {
        // The connection is gone; its failure is already on its way to the owner.
    }
}

// With no sentinels the configured server is connected directly, otherwise sentinel 0 is asked
// first.
connection_attempt_impl::connection_attempt_impl(events_loop& _events_loop,
                                                 const component_logger& _logger,
                                                 settings _settings, callback _callback)
    : m_events_loop(_events_loop)
    , m_logger(_logger)
    , m_settings(std::move(_settings))
    , m_callback(std::move(_callback)) {
    if (m_settings.sentinels.empty()) {
        connect(m_settings.server);
    } else {
        ask_sentinel(0);
    }
}

// Handlers posted earlier hold their own copy of m_alive and check it before using this.
connection_attempt_impl::~connection_attempt_impl() {
    *m_alive = false;
}

void connection_attempt_impl::ask_sentinel(std::size_t _index) {
    // Every sentinel has failed; with two the reason reads like: no sentinel gave the master
    // "main": a:26379: refused; b:26379: timed out.
    if (_index == m_settings.sentinels.size()) {
        finish(nullptr, "no sentinel gave the master \"" + m_settings.master_name +
                            "\": " + m_sentinel_failures);
        return;
    }
    const auto& sentinel = m_settings.sentinels[_index];
    const auto next = [this, _index, sentinel](const std::string& _reason) {
        m_sentinel_failures +=
            (m_sentinel_failures.empty() ? "" : "; ") + sentinel.to_string() + ": " + _reason;
        // Later, outside the callbacks of the connection it replaces.
        m_events_loop.post([alive = m_alive, this, _index] {
            if (*alive) {
                ask_sentinel(_index + 1);
            }
        });
    };
    resolve(
        sentinel,
        [this, next](const endpoint& _address) {
            try {
                // A sentinel's connection gets an empty handshake. Assigning it drops the
                // connection to the previous sentinel, which is why next moves on from a posted
                // handler.
                m_connection = std::make_shared<async_context>(
                    m_events_loop, m_logger, _address, async_context::handshake{},
                    m_settings.timeout);
            } catch (const std::exception& _error) {
                next(_error.what());
                return;
            }
            ask_resolved_sentinel(next);
        },
        next);
}

void connection_attempt_impl::ask_resolved_sentinel(
    const std::function<void(const std::string&)>& _next) {
    // A failure of the sentinel's connection at any time while it is asked moves on to the next
    // sentinel.
    m_connection->set_failure_callback(_next);
    m_connection->set_connect_callback([this, _next](const std::string& _reason) {
        if (!_reason.empty()) {
            _next(_reason);
            return;
        }
        m_connection->run_command(
            {"SENTINEL", "get-master-addr-by-name", m_settings.master_name},
            [this, _next](reply _reply) {
                if (m_connection->has_failed()) {
                    return;
                }
                // A known master comes as a host and a port; anything else, such as a nil reply,
                // moves on.
                if (_reply.get_type() != reply_type::ARRAY || _reply.as_array().size() != 2) {
                    _next("does not know it (" +
                         std::string(_reply.try_string_view().value_or("no address")) + ")");
                    return;
                }
                const auto parts = _reply.as_array();
                endpoint master{parts[0].to_string(), std::atoi(parts[1].to_string().c_str())};
                // Posted, so that the sentinel's connection is kept and the server's connection is
                // opened outside this reply's callback.
                m_events_loop.post([alive = m_alive, this, master] {
                    if (*alive) {
                        m_sentinel = std::move(m_connection);
                        // From here a lost sentinel is only recorded, and the connect callback in
                        // connect_resolved fails the attempt on it.
                        m_sentinel->set_failure_callback([this](const std::string& _reason) {
                            m_sentinel_news = "lost the sentinel: " + _reason;
                        });
                        connect(master);
                    }
                });
            });
        // In the same round trip, so that no switch can come between the answer and the watch.
        m_connection->subscribe(SWITCH_CHANNEL);
        m_connection->set_message_callback([this](const reply_element& _message) {
            if (const auto master = switched_to(_message, m_settings.master_name)) {
                m_sentinel_news = "the sentinels switched the master to " + *master;
            }
        });
    });
}

void connection_attempt_impl::resolve(const endpoint& _named,
                                      std::function<void(const endpoint&)> _then,
                                      std::function<void(const std::string&)> _failed) {
    boost::system::error_code not_an_address;
    // An address that parses, or a unix socket, is used as given, and _then runs before resolve
    // returns.
    boost::asio::ip::make_address(_named.host, not_an_address);
    if (_named.is_unix_socket() || !not_an_address) {
        _then(_named);
        return;
    }
    // A new resolver replaces any previous one; destroying a resolver cancels its pending lookup,
    // which ends with operation_aborted and is ignored below.
    m_resolver = std::make_unique<boost::asio::ip::tcp::resolver>(m_events_loop.get_io_context());
    m_resolver->async_resolve(
        _named.host, std::to_string(_named.port),
        [alive = std::weak_ptr<bool>(m_alive), this, _named, then = std::move(_then),
         failed = std::move(_failed)](const boost::system::error_code& _error,
                                      const boost::asio::ip::tcp::resolver::results_type& _found) {
            if (alive.expired() || _error == boost::asio::error::operation_aborted) {
                return;
            }
            if (_error || _found.empty()) {
                failed("cannot resolve " + _named.host + ": " + _error.message());
                return;
            }
            then(endpoint{_found.begin()->endpoint().address().to_string(), _named.port});
        });
}

void connection_attempt_impl::connect(const endpoint& _server) {
    resolve(
        _server, [this, _server](const endpoint& _address) { connect_resolved(_server, _address); },
        [this, _server](const std::string& _reason) {
            finish(nullptr, "Redis at " + _server.to_string() + ": " + _reason);
        });
}

void connection_attempt_impl::connect_resolved(const endpoint& _server, const endpoint& _address) {
    const auto failed = [this, _server](const std::string& _reason) {
        finish(nullptr, "Redis at " + _server.to_string() + ": " + _reason);
    };
    try {
        // Unlike a sentinel's, this connection gets the configured user, password and database in
        // its handshake, and whether sentinels are in use.
        m_connection = std::make_shared<async_context>(
            m_events_loop, m_logger, _address,
            async_context::handshake{m_settings.user, m_settings.password, m_settings.db,
                                     !m_settings.sentinels.empty()},
            m_settings.timeout);
    } catch (const std::exception& _error) {
        m_connection.reset();
        failed(_error.what());
        return;
    }
    m_connection->set_window(m_settings.window);
    m_connection->set_backlog_deadline(m_settings.backlog_deadline);
    m_connection->set_connect_callback([this, failed](const std::string& _reason) {
        if (!_reason.empty()) {
            failed(_reason);
            return;
        }
        if (!m_sentinel_news.empty()) {
            // Switched while connecting: this server may be the old master.
            failed(m_sentinel_news);
            return;
        }
        // The connection and the sentinel move into the pipeline, whose constructor replaces the
        // sentinel's callbacks so that a switch or its loss now fails the pipeline.
        finish(std::make_unique<pipeline_impl>(std::move(m_connection), std::move(m_sentinel),
                                               m_settings.master_name),
               std::string());
    });
}

void connection_attempt_impl::finish(pipeline::ptr _pipeline, const std::string& _reason) {
    m_result = std::move(_pipeline);
    m_events_loop.post([alive = m_alive, this, _reason] {
        // The callback runs at most once: a later finish finds it empty and does nothing.
        if (!*alive || !m_callback) {
            return;
        }
        // Moved out first: the callback may destroy this attempt.
        auto callback = std::move(m_callback);
        m_callback = nullptr;
        callback(std::move(m_result), _reason);
    });
}

} // namespace nkp::libs::core::redis
