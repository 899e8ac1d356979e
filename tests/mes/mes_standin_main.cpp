// mes_standin: the test MES on 127.0.0.1, for end-to-end runs of the program.
//
//   mes_standin --key <signing key> [--port <port>] [--records <file>]
//
// --port     port to listen on; 0 (the default) lets the OS choose.
// --key      the signing key that every request must carry and sign with.
// --records  a JSON file mapping identifiers to their two answers (see
//            mes_standin.h for the format, scripted failures included).
//
// The first line on standard output is the port, then the server runs until
// SIGINT or SIGTERM. Each refused request is reported on standard error.
#include "mes_standin.h"

#include <csignal>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include <pthread.h>

int main(int argc, char** argv)
{
    unsigned short port = 0;
    std::string key;
    nlohmann::ordered_json records = nlohmann::ordered_json::object();
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) {
            std::cerr << "mes_standin: " << option << " needs a value\n";
            return 2;
        }
        const std::string value = argv[++i];
        if (option == "--port") {
            port = static_cast<unsigned short>(std::stoi(value));
        } else if (option == "--key") {
            key = value;
        } else if (option == "--records") {
            std::ifstream file(value);
            std::stringstream text;
            text << file.rdbuf();
            records = nlohmann::ordered_json::parse(text.str(), nullptr, false);
            if (!file || records.is_discarded() || !records.is_object()) {
                std::cerr << "mes_standin: " << value << " is not a JSON object\n";
                return 2;
            }
        } else {
            std::cerr << "mes_standin: unknown option " << option << "\n";
            return 2;
        }
    }
    if (key.empty()) {
        std::cerr << "mes_standin: --key is required\n";
        return 2;
    }

    // Signals go to sigwait below, not to the server's threads.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::mutex output;
    MesStandin standin(key, records, port, [&](const MesStandin::Call& call) {
        if (call.problem.empty())
            return;
        const std::lock_guard<std::mutex> lock(output);
        std::cerr << "mes_standin: refused: " << call.problem << std::endl;
    });
    std::cout << standin.port() << std::endl;

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    return 0;
}
