// talvo-standin: the stand-in web service, for trying the web link by hand.
//   talvo-standin --port P --data DIR [--tls CERT KEY] [--appkey KEY]
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "standin/standin.h"
#include "talvo/support/build_info.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    int port = 0;
    std::string data, cert, key, app_key = talvo::APP_KEY;
    // Returns the exit code 2 so that callers can print the usage and leave main in one statement.
    auto usage = [] {
        std::cerr << "usage: talvo-standin --port P --data DIR [--tls CERT KEY] [--appkey KEY]\n";
        return 2;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Tells whether n more arguments follow the current one. A trailing "--port" without a
        // value fails this test and falls through to the usage text.
        const auto has = [&](std::size_t n) { return i + n < args.size(); };
        if (args[i] == "--port" && has(1)) {
            // atoi gives 0 for text that is not a number, which the range check after the loop
            // refuses, just as it does a port that was not given.
            port = std::atoi(args[++i].c_str());
        } else if (args[i] == "--data" && has(1)) {
            data = args[++i];
        } else if (args[i] == "--tls" && has(2)) {
            cert = args[++i];
            key = args[++i];
        } else if (args[i] == "--appkey" && has(1)) {
            app_key = args[++i];
        } else {
            return usage();
        }
    }
    if (port <= 0 || port > 65535 || data.empty()) return usage();

    try {
        // Declared before the server and therefore destroyed after it, so the service outlives the
        // server it is attached to.
        talvo::standin::Standin service(data, app_key);
        std::unique_ptr<httplib::Server> server;
        if (cert.empty())
            server = std::make_unique<httplib::Server>();
        else
            server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
        // Tested before listening, so that a bad certificate or key gets its own message instead
        // of looking like a port problem.
        if (!server->is_valid()) {
            std::cerr << "talvo-standin: the certificate or key could not be read\n";
            return 1;
        }
        service.attach(*server);
        const std::string scheme = cert.empty() ? "http" : "https";
        // endl flushes the line now, because listen() below blocks for as long as the server runs.
        std::cout << "talvo-standin: " << scheme << "://127.0.0.1:" << port << " (data in " << data << ")" << std::endl;
        // Bound to the loopback address, so other machines cannot connect. False here means, for
        // example, that the port is already in use.
        if (!server->listen("127.0.0.1", port)) {
            std::cerr << "talvo-standin: cannot listen on port " << port << "\n";
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "talvo-standin: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
