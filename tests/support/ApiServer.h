#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace spendlark::test {

// One scripted answer of the ApiServer.
struct ApiResponse {
    int status = 200;
    std::string body;
    // httplib compresses only the bare "application/json" type, and then with brotli at its
    // slowest setting (~0.7 ms an answer), which would dominate every timing through it.
    std::string contentType = "application/json; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    // Wait this long before answering (cut short when the server shuts down).
    std::chrono::milliseconds delay{0};
    // Send the body in pieces of chunkBytes with chunkPause between them (a slow transfer).
    // Zero chunkBytes sends the body at once.
    std::size_t chunkBytes = 0;
    std::chrono::milliseconds chunkPause{0};
    // Announce the whole body, send only its first half, then close the connection.
    bool dropConnection = false;

    static ApiResponse json(int status, std::string body);
    static ApiResponse redirect(int status, std::string location);
    // A connection that breaks in the middle of the body.
    static ApiResponse dropped(std::string body = std::string(64, 'x'));

    ApiResponse& withHeader(std::string name, std::string value);
    ApiResponse& withDelay(std::chrono::milliseconds d);
};

// One request as the server received it.
struct ReceivedRequest {
    std::string method;
    // The path exactly as sent (still percent-encoded), without the query.
    std::string path;
    // The text after "?" exactly as sent; none when the target has no "?".
    std::optional<std::string> query;
    // Header names as sent; order among different names is not kept.
    std::vector<std::pair<std::string, std::string>> headers;
    // The client end of the connection; requests on one connection share it.
    std::string remoteAddress;
    int remotePort = 0;

    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
    std::size_t headerCount(std::string_view name) const;
};

// A loopback HTTP server in its own thread that plays the billing API's answers.
//
// Routes are keyed by method GET and the path exactly as sent (so percent-encoded ids are
// matched in their encoded form):
//   - enqueue(path, response) adds an answer used once; queued answers go out in order;
//   - on(path, handler) answers every request to path that finds no queued answer.
// A request with no answer gets 404 with the body "no scripted answer" and is still logged.
// Every request is logged in the order received (requests(), waitForRequests()); distinct
// client ports count connections (connectionCount()), which shows connection reuse.
//
// Declare the server before the clients that talk to it: a client that still holds an open
// keep-alive connection makes shutdown wait for the keep-alive time-out (one second here).
class ApiServer {
public:
    using Handler = std::function<ApiResponse(const ReceivedRequest&)>;

    // Listens on a free port of host (any loopback address, e.g. "127.0.0.2").
    explicit ApiServer(std::string host = "127.0.0.1");
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    // "http://host:port", with no trailing slash.
    std::string baseURL() const;
    // baseURL() + path.
    std::string url(std::string_view path) const;

    void enqueue(const std::string& path, ApiResponse response);
    void on(const std::string& path, Handler handler);

    std::vector<ReceivedRequest> requests() const;
    std::size_t requestCount() const;
    // Waits until at least count requests have arrived; false when the time-out passes first.
    bool waitForRequests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::size_t connectionCount() const;

    // Ends every pending delay and slow transfer now.
    void releaseWaits();

private:
    ApiResponse answer(const ReceivedRequest& request);
    // Waits up to d; false when released early.
    bool pause(std::chrono::milliseconds d);

    std::string host_;
    int port_ = 0;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool released_ = false;
    std::map<std::string, std::deque<ApiResponse>> queued_;
    std::map<std::string, Handler> handlers_;
    std::vector<ReceivedRequest> log_;
};

}  // namespace spendlark::test
