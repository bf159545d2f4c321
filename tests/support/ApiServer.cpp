/*
 * Runs an httplib server on a background thread and lets a test script what it answers. The route
 * callback copies each incoming request into a ReceivedRequest, and answer() logs it and picks the
 * reply. The callback then sends that reply whole, in timed chunks or cut off halfway. One mutex
 * guards the log, the queues, the handlers and the release flag, because test threads and server
 * threads both use them. One condition variable serves both tests waiting for requests and replies
 * sleeping in pause().
 */
#include "support/ApiServer.h"

#include <httplib.h>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace spendlark::test {

namespace {

// Folds only A to Z, so the result does not depend on the locale. The size check comes first
// because std::equal is given no end for b.
bool sameName(std::string_view a, std::string_view b) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
               return lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
           });
}

// httplib adds these to the headers it hands over; the client never sent them.
bool isServerPseudoHeader(std::string_view name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

}  // namespace

ApiResponse ApiResponse::json(int status, std::string body) {
    ApiResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

ApiResponse ApiResponse::redirect(int status, std::string location) {
    ApiResponse r;
    r.status = status;
    r.contentType = "text/plain";
    r.body = "moved";
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

// The status stays 200, so the client sees a normal start and fails only while reading the body.
ApiResponse ApiResponse::dropped(std::string body) {
    ApiResponse r;
    r.body = std::move(body);
    r.dropConnection = true;
    return r;
}

ApiResponse& ApiResponse::withHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

ApiResponse& ApiResponse::withDelay(std::chrono::milliseconds d) {
    delay = d;
    return *this;
}

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (sameName(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::size_t ReceivedRequest::headerCount(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        headers.begin(), headers.end(), [&](const auto& h) { return sameName(h.first, name); }));
}

ApiServer::ApiServer(std::string host)
    : host_(std::move(host)), server_(std::make_unique<httplib::Server>()) {
    server_->set_keep_alive_timeout(1);
    // A high limit keeps the server from closing a reused connection itself, which would raise
    // connectionCount().
    server_->set_keep_alive_max_count(1000);
    // Without it every answer on a kept-alive connection waits out delayed ACKs (~40 ms).
    server_->set_tcp_nodelay(true);
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        ReceivedRequest received;
        received.method = req.method;
        // Splits at the first "?": "/zones?page=2" gives path "/zones" and query "page=2", while
        // "/zones?" gives a query that is present but empty.
        const auto mark = req.target.find('?');
        received.path = req.target.substr(0, mark);
        if (mark != std::string::npos) {
            received.query = req.target.substr(mark + 1);
        }
        for (const auto& [name, value] : req.headers) {
            if (!isServerPseudoHeader(name)) {
                received.headers.emplace_back(name, value);
            }
        }
        received.remoteAddress = req.remote_addr;
        received.remotePort = req.remote_port;

        // The request is logged before any delay, so waitForRequests() can return while the reply
        // is still held back.
        ApiResponse reply = answer(received);
        if (reply.delay.count() > 0) {
            // The result is ignored on purpose: an early release shortens the delay, but the reply
            // is still sent.
            pause(reply.delay);
        }
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers) {
            res.set_header(name, value);
        }
        if (reply.dropConnection) {
            // httplib calls the provider after this callback has returned, so the body is kept
            // alive through a shared pointer.
            auto body = std::make_shared<std::string>(std::move(reply.body));
            res.set_content_provider(
                body->size(), reply.contentType,
                [body](size_t offset, size_t, httplib::DataSink& sink) {
                    // A 64-byte body sends 32 bytes; a one-byte body sends nothing.
                    if (offset == 0 && body->size() > 1) {
                        sink.write(body->data(), body->size() / 2);
                    }
                    return false;  // closes the connection short of the announced length
                });
        } else if (reply.chunkBytes > 0) {
            auto body = std::make_shared<std::string>(std::move(reply.body));
            const auto piece = reply.chunkBytes;
            const auto gap = reply.chunkPause;
            res.set_chunked_content_provider(
                reply.contentType,
                [this, body, piece, gap](size_t offset, httplib::DataSink& sink) {
                    // offset counts the body bytes already sent. Ten bytes in pieces of four go
                    // out as 4, 4 and 2, and the call at offset 10 ends the stream.
                    if (offset >= body->size()) {
                        sink.done();
                        return true;
                    }
                    // The first piece goes out without a wait. A release during a gap aborts the
                    // transfer, so the client gets an incomplete body.
                    if (offset > 0 && !pause(gap)) {
                        return false;
                    }
                    const auto n = std::min(piece, body->size() - offset);
                    sink.write(body->data() + offset, n);
                    return true;
                });
        } else {
            res.set_content(reply.body, reply.contentType);
        }
    };
    // Only GET can find a scripted answer; the other methods are routed here so that they are
    // logged and get the 404 from answer().
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    server_->Put(".*", handle);
    server_->Delete(".*", handle);

    // Binding before the thread starts makes the port known when the constructor returns, and lets
    // a failure throw while there is no thread to join.
    port_ = server_->bind_to_any_port(host_);
    if (port_ <= 0) {
        throw std::runtime_error("test server could not bind");
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing to a server that is not running yet, so wait for it to run.
    while (!server_->is_running()) {
        std::this_thread::yield();
    }
}

ApiServer::~ApiServer() {
    // Must come before stop() and join(), which would otherwise sit out the full length of a
    // pending delay.
    releaseWaits();
    server_->stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string ApiServer::baseURL() const {
    const bool v6 = host_.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

std::string ApiServer::url(std::string_view path) const {
    return baseURL() + std::string(path);
}

void ApiServer::enqueue(const std::string& path, ApiResponse response) {
    std::lock_guard lock(mutex_);
    queued_[path].push_back(std::move(response));
}

void ApiServer::on(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[path] = std::move(handler);
}

ApiResponse ApiServer::answer(const ReceivedRequest& request) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        log_.push_back(request);
        changed_.notify_all();
        if (request.method == "GET") {
            // A used-up queue stays in the map, so being found is not enough to have an answer.
            if (auto q = queued_.find(request.path); q != queued_.end() && !q->second.empty()) {
                ApiResponse r = std::move(q->second.front());
                q->second.pop_front();
                return r;
            }
            if (auto h = handlers_.find(request.path); h != handlers_.end()) {
                // Copied so that it can run after the lock is released; a handler may then call
                // enqueue() or requests() without deadlock.
                handler = h->second;
            }
        }
    }
    if (handler) {
        return handler(request);
    }
    ApiResponse missing;
    missing.status = 404;
    missing.contentType = "text/plain";
    missing.body = "no scripted answer";
    return missing;
}

bool ApiServer::pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    // New requests also wake this wait, but the predicate sends it back to sleep. Once released_
    // is set it stays set, so later pauses return false at once.
    return !changed_.wait_for(lock, d, [this] { return released_; });
}

void ApiServer::releaseWaits() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

std::vector<ReceivedRequest> ApiServer::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::size_t ApiServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return log_.size();
}

bool ApiServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return log_.size() >= count; });
}

std::size_t ApiServer::connectionCount() const {
    std::lock_guard lock(mutex_);
    // Three requests from ports 50001, 50001 and 50002 of one address count as two connections. A
    // connection that sent no logged request is not counted.
    std::set<std::pair<std::string, int>> connections;
    for (const auto& r : log_) {
        connections.emplace(r.remoteAddress, r.remotePort);
    }
    return connections.size();
}

}  // namespace spendlark::test
