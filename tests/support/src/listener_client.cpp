#include "test_support/listener_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>

#include <optional>

namespace nkp::test_support {

namespace {

using boost::asio::ip::tcp;

// One connection's steps, each given the patience: Asio's blocking calls wait for ever on a
// peer that does not answer, so each step runs as an asynchronous one for at most that long.
class connection {
public:
    connection(const listener_client& _client)
        : m_patience(_client.patience)
        , m_tls(boost::asio::ssl::context::tls_client) {
        if (!_client.ca.empty()) {
            m_tls.load_verify_file(_client.ca);
            m_stream.emplace(m_socket, m_tls);
            // The server's certificate must chain to the given CA. Without a CA the connection is
            // plain TCP.
            m_stream->set_verify_mode(boost::asio::ssl::verify_peer);
        }
        boost::system::error_code error;
        m_socket.open(tcp::v4(), error);
        // Port 0 lets the system pick a free local port on the from address. A failed open or bind
        // leaves m_ok false, so nothing is sent.
        m_socket.bind({boost::asio::ip::make_address(_client.from), 0}, error);
        m_ok = !error && step([&](auto _done) {
                   m_socket.async_connect({boost::asio::ip::make_address("127.0.0.1"),
                                           _client.port},
                                          _done);
               });
        if (m_ok && m_stream) {
            m_ok = step([&](auto _done) {
                m_stream->async_handshake(boost::asio::ssl::stream_base::client, _done);
            });
        }
    }
    bool ok() const { return m_ok; }
    std::string exchange(const std::string& _text) {
        std::string answer;
        const auto write = [&](auto& _stream) {
            return step([&](auto _done) {
                boost::asio::async_write(_stream, boost::asio::buffer(_text),
                                         [_done](auto _error, std::size_t) { _done(_error); });
            });
        };
        const auto read = [&](auto& _stream) {
            // The result is not checked. async_read into a growing string ends only with an error,
            // normally the peer closing, so the read lasts until the peer closes or the patience
            // ends.
            step([&](auto _done) {
                boost::asio::async_read(_stream, boost::asio::dynamic_buffer(answer),
                                        [_done](auto _error, std::size_t) { _done(_error); });
            });
        };
        // Nothing is written after a failed connect or handshake; over TLS the text goes through
        // the stream.
        if (m_ok && m_stream ? write(*m_stream) : m_ok && write(m_socket)) {
            if (m_stream) {
                read(*m_stream);
            } else {
                read(m_socket);
            }
        }
        return answer;
    }

private:
    // True when the step ended well within the patience; else the connection is closed.
    template <typename Start>
    bool step(Start _start) {
        // would_block marks that the completion handler has not run yet.
        boost::system::error_code result = boost::asio::error::would_block;
        _start([&result](const boost::system::error_code& _error) { result = _error; });
        // restart is needed because an earlier run leaves the context stopped.
        m_io_context.restart();
        m_io_context.run_for(m_patience);
        if (result == boost::asio::error::would_block) {
            boost::system::error_code ignored;
            // Closing the socket cancels the pending operation. Running the context to the end
            // lets its handler run before result, which the handler refers to, goes out of scope.
            m_socket.close(ignored);
            m_io_context.restart();
            m_io_context.run();
            return false;
        }
        return !result;
    }

    std::chrono::milliseconds m_patience;
    boost::asio::io_context m_io_context;
    boost::asio::ssl::context m_tls;
    // Declared after m_io_context and before m_stream, so it is built after the context it uses
    // and destroyed after the stream that refers to it.
    tcp::socket m_socket{m_io_context};
    std::optional<boost::asio::ssl::stream<tcp::socket&>> m_stream;
    bool m_ok = false;
};

} // namespace

std::string basic_authorization(const std::string& _user, const std::string& _password) {
    const auto text = _user + ":" + _password;
    // Base64 gives four characters for each three bytes, rounded up, and EVP_EncodeBlock adds a
    // NUL. "ab:cd", five bytes, takes 8 plus 1.
    std::string encoded(4 * ((text.size() + 2) / 3) + 1, '\0');
    const auto size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
    // The returned size excludes the NUL, which is cut off here.
    return "Authorization: Basic " + encoded.substr(0, static_cast<std::size_t>(size)) + "\r\n";
}

bool listener_client::handshake() const {
    // True when the connect, and the TLS handshake if there is one, succeed within the patience.
    return connection(*this).ok();
}

std::string listener_client::exchange(const std::string& _text) const {
    return connection(*this).exchange(_text);
}

std::string listener_client::get(const std::string& _target, const std::string& _user,
                                 const std::string& _password) const {
    return exchange("GET " + _target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                    (_user.empty() ? std::string() : basic_authorization(_user, _password)) +
                    "\r\n");
}

} // namespace nkp::test_support
