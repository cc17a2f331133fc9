// "wss" connections verify the server's certificate and its host name, and send SNI.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "fenmoor/protocol.hpp"
#include "quillet/client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// A self-signed certificate for the DNS name "localhost" only, made with the openssl tool.
struct Certificate {
  std::filesystem::path dir, cert, key;
  Certificate() {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    dir = std::filesystem::temp_directory_path() / ("orvel-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    // With -nodes the key is written unencrypted, so the server can load it without a passphrase.
    // The alternative name lists localhost alone, which is what lets the last connection of the
    // test fail on its host name.
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                          "-addext subjectAltName=DNS:localhost -keyout " +
                          key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
  }
  ~Certificate() { std::filesystem::remove_all(dir); }
};

// A TLS WebSocket server that accepts upgrades and records the server name each client sent.
class TlsServer {
 public:
  explicit TlsServer(const Certificate& certificate) : context_(ssl::context::tls_server) {
    context_.use_certificate_chain_file(certificate.cert.string());
    context_.use_private_key_file(certificate.key.string(), ssl::context::pem);
    SSL_CTX_set_tlsext_servername_arg(context_.native_handle(), this);
    // OpenSSL calls this on the server's thread while it handles the client's hello, so a name is
    // recorded even if the client then refuses the certificate. The plus sign turns the lambda
    // into the plain function pointer the C interface needs, and the server arrives through the
    // argument set above. A client that sends no name is recorded as an empty string.
    SSL_CTX_set_tlsext_servername_callback(context_.native_handle(), +[](SSL* ssl, int*, void* self) {
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      auto* server = static_cast<TlsServer*>(self);
      std::lock_guard lock(server->mutex_);
      server->server_names_.push_back(name ? name : "");
      return SSL_TLSEXT_ERR_OK;
    });
    // Spawned before the thread starts, since run returns at once when the context has no work.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsServer() {
    // The pending accept would keep run going for ever, so the context is stopped before the join.
    // The members are destroyed after that, when no thread uses them.
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> server_names() {
    std::lock_guard lock(mutex_);
    return server_names_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      // as_tuple hands errors back as values, so a failed accept ends the loop without an
      // exception.
      auto accepted = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(accepted)) co_return;
      asio::co_spawn(io_, serve(std::move(std::get<1>(accepted))), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(beast::tcp_stream(std::move(socket)), context_);
    auto handshake = co_await ws.next_layer().async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    // A client that rejects the certificate ends up here. Just this coroutine ends, and the accept
    // loop goes on to the next client.
    if (std::get<0>(handshake)) co_return;
    // Must be set before async_accept, which sends the response that the decorator edits.
    ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::response_type& res) {
      res.set(beast::http::field::sec_websocket_protocol, "application/postcard");
    }));
    auto accepted = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(accepted)) co_return;
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));  // until the client goes
  }

  asio::io_context io_;
  ssl::context context_;
  // Port 0 lets the system pick a free port, which port() reads back. Declared after io_ because
  // it is built from it.
  tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread_;
  // Guards server_names_, which the server's thread fills and the test's thread reads.
  std::mutex mutex_;
  std::vector<std::string> server_names_;
};

using Outcome = quillet::Result<quillet::Connected<fenmoor::FenmoorProtocol>, quillet::Error>;

// Runs the connection on the pool and blocks the caller until it is done, so successive calls
// never overlap.
Outcome connect(asio::thread_pool& pool, const std::string& url, std::shared_ptr<ssl::context> trust) {
  auto client = quillet::ClientBuilder(url, quillet::ContentType::Compact).build().value();
  return asio::co_spawn(pool, quillet::connect_with_sse<fenmoor::FenmoorProtocol>(std::move(client), std::move(trust)),
                        asio::use_future)
      .get();
}

TEST(Tls, VerifiesCertificateAndHostNameAndSendsServerName) {
  Certificate certificate;
  TlsServer server(certificate);
  asio::thread_pool pool(3);
  auto trusting = std::make_shared<ssl::context>(ssl::context::tls_client);
  // The certificate is self-signed, so loading it as a root is enough to trust it.
  trusting->load_verify_file(certificate.cert.string());
  std::string port = std::to_string(server.port());

  {
    // Scoped so that the result is gone before pool.join, which waits until the pool has no work
    // left.
    auto ok = connect(pool, "wss://localhost:" + port + "/api/v1/recipe", trusting);
    EXPECT_TRUE(ok) << ok.error().to_string();
  }
  // The system's roots do not know the self-signed certificate.
  auto untrusted = connect(pool, "wss://localhost:" + port + "/api/v1/recipe", nullptr);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind(), quillet::Error::Kind::WebSocketError);
  // A trusted certificate for another name is refused too.
  auto wrong_name = connect(pool, "wss://127.0.0.1:" + port + "/api/v1/recipe", trusting);
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().kind(), quillet::Error::Kind::WebSocketError);

  pool.join();
  auto names = server.server_names();
  ASSERT_FALSE(names.empty());
  // The connections run one after another, so the first entry belongs to the first of them.
  EXPECT_EQ(names.front(), "localhost");
}

}  // namespace
