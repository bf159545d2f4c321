// Peak resident memory of a usage fetch's transport and reader facing hostile answers, against
// the transport's 512 MiB body cap: a small gzip answer that decodes to 500 MiB of valid JSON
// (under the cap, so the reader must refuse it), and an endless plain stream.
//
// The answers come from a server in a forked process, so the readings are the client's alone.
//   peak_x_cap       growth of peak resident memory during the fetch, over the cap
//   transport_x_cap  the same up to the transport's answer (0 when it refused the answer)
//   wire_KB          bytes the server sent for the compressed answer
//   refused          1 when the fetch refused the answer (the label names why)
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "bench/UsageRows.h"
#include "core/api/BillingError.h"
#include "core/api/CurlTransport.h"
#include "core/api/Request.h"
#include "core/api/WireRecords.h"

namespace spendlark {
namespace {

constexpr std::size_t kCap = std::size_t{512} << 20;
constexpr std::size_t kDecoded = std::size_t{500} << 20;

using bench::statusBytes;

// A JSON array of one short row repeated, past the cap once decoded, as one gzip member.
std::string gzipBomb() {
    const std::string row = R"({"ProductName":"Workers","Quantity":"1.00","Price":"0.0"},)";
    std::string chunk;
    while (chunk.size() < (1u << 20)) {
        chunk += row;
    }
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    std::string out;
    char buffer[1 << 16];
    auto feed = [&](const std::string& in, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            deflate(&z, flush);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
    };
    feed("{\"result\":[", Z_NO_FLUSH);
    for (std::size_t sent = 0; sent < kDecoded; sent += chunk.size()) {
        feed(chunk, Z_NO_FLUSH);
    }
    feed("{}]}", Z_FINISH);
    deflateEnd(&z);
    return out;
}

bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Answers each connection with the bomb ("/bomb") or an endless stream (anything else),
// then closes it; runs until killed.
[[noreturn]] void serve(int listener, const std::string& bomb) {
    const std::string endless(1 << 16, '7');
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            request.append(buffer, static_cast<std::size_t>(n));
        }
        if (request.starts_with("GET /bomb ")) {
            const std::string head =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
                "Content-Length: " +
                std::to_string(bomb.size()) + "\r\nConnection: close\r\n\r\n";
            sendAll(fd, head.data(), head.size()) && sendAll(fd, bomb.data(), bomb.size());
        } else {
            const std::string head =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
            if (sendAll(fd, head.data(), head.size())) {
                while (sendAll(fd, endless.data(), endless.size())) {
                }
            }
        }
        close(fd);
    }
}

struct Server {
    pid_t pid = -1;
    int port = 0;
    std::size_t bombBytes = 0;

    Server() {
        const std::string bomb = gzipBomb();
        bombBytes = bomb.size();
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 4) != 0) {
            throw std::runtime_error("listen");
        }
        socklen_t length = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        // Forked before any client thread exists; the child only serves.
        pid = fork();
        if (pid == 0) {
            serve(listener, bomb);
        }
        close(listener);
    }
    ~Server() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

Server& server() {
    static Server instance;
    return instance;
}

void fetchHostile(benchmark::State& state, const char* path) {
    Server& s = server();
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(s.port) + path;
    request.timeoutSeconds = 120;
    CurlTransport transport;  // the default cap
    bool refused = false;
    double growth = 0;
    double transportGrowth = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const double before = statusBytes("VmRSS:");
        std::ofstream("/proc/self/clear_refs") << "5";
        try {
            const HttpResponse response = transport.data(request, {});
            transportGrowth = statusBytes("VmHWM:") - before;
            auto rows = decodeEnvelope<std::vector<Usage>>(response.body);
            benchmark::DoNotOptimize(rows);
        } catch (const BillingError& e) {
            refused = true;
            state.SetLabel(e.what());
        }
        growth = statusBytes("VmHWM:") - before;
    }
    state.counters["peak_x_cap"] = growth / static_cast<double>(kCap);
    state.counters["transport_x_cap"] = transportGrowth / static_cast<double>(kCap);
    state.counters["refused"] = refused ? 1 : 0;
    state.counters["wire_KB"] = static_cast<double>(s.bombBytes) / 1e3;
}

void BM_GzipBombRefused(benchmark::State& state) {
    fetchHostile(state, "/bomb");
}
void BM_EndlessStreamRefused(benchmark::State& state) {
    fetchHostile(state, "/endless");
}
BENCHMARK(BM_GzipBombRefused)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EndlessStreamRefused)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace spendlark
