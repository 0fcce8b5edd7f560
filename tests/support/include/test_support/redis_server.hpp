#pragma once

#include "test_support/child_process.hpp"
#include "test_support/temp_directory.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nkp::test_support {

// A redis-server of its own on a free loopback port (and a unix socket in its directory), in
// a temporary directory, persisting nothing. It can be stopped and started again on the same
// port, or paused as a hung server is; the destructor stops it.
class redis_server {
public:
    // An empty password starts it without requirepass; the extra arguments follow the usual
    // ones (for example "--replicaof", host, port).
    explicit redis_server(std::string _password = {}, std::vector<std::string> _extra = {});
    ~redis_server();

    int port() const { return m_port; }
    const std::string& password() const { return m_password; }
    std::string socket_path() const;
    // Starts it and waits until it answers.
    void start();
    // Stops it by its pid and waits for it to end.
    void stop();
    // SIGKILL, as a crash: whatever it did not hand to its replicas is lost.
    void kill();
    bool is_running() const { return m_process.has_value(); }
    // SIGSTOP and SIGCONT: the connections stay open, nothing answers meanwhile.
    void pause();
    void resume();
    // A command on a fresh connection, for checks from outside the code under test; the
    // reply as text ("(nil)" for none, elements joined by spaces).
    std::string query(const std::vector<std::string>& _command, int _db = 0) const;

private:
    temp_directory m_directory;
    std::string m_password;
    std::vector<std::string> m_extra;
    int m_port;
    std::optional<child_process> m_process;
};

// A redis-sentinel on a free loopback port watching one master by the name "site", with a
// quorum of one, so that SENTINEL FAILOVER needs no other sentinel.
class redis_sentinel {
public:
    static constexpr const char* MASTER_NAME = "site";

    redis_sentinel(int _master_port, const std::string& _password);
    ~redis_sentinel();

    int port() const { return m_port; }
    std::string query(const std::vector<std::string>& _command) const;

private:
    temp_directory m_directory;
    int m_port;
    std::optional<child_process> m_process;
};

} // namespace nkp::test_support
