// The peer of rovan-poll's repeated polls: a small libmodbus client loop that reads the
// same registers COUNT times and prints each poll's registers as one line of numbers,
// over one connection, or with --reconnect over a new connection for each poll (as
// rovan-poll without --leave-open).
//
//   bench_poll_loop PORT BASE REGISTERS COUNT [--reconnect]
#include <modbus/modbus.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const bool reconnect = argc == 6 && std::string(argv[5]) == "--reconnect";
    if (argc != 5 && !reconnect) {
        std::fprintf(stderr, "usage: bench_poll_loop PORT BASE REGISTERS COUNT [--reconnect]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int base = std::atoi(argv[2]);
    const int registers = std::atoi(argv[3]);
    const int count = std::atoi(argv[4]);
    modbus_t* context = modbus_new_tcp("127.0.0.1", port);
    if (!context || modbus_connect(context) < 0) {
        std::fprintf(stderr, "bench_poll_loop: cannot connect\n");
        return 1;
    }
    modbus_set_slave(context, 0);
    std::vector<uint16_t> values(static_cast<size_t>(registers));
    std::string line;
    line.reserve(8 * static_cast<size_t>(registers));
    int failed = 0;
    for (int poll = 0; poll < count; ++poll) {
        if (reconnect && poll > 0) {
            modbus_close(context);
            if (modbus_connect(context) < 0) {
                std::fprintf(stderr, "bench_poll_loop: cannot connect\n");
                return 1;
            }
        }
        // Blocks of at most 124 registers, as the gateway's clients read them.
        bool complete = true;
        for (int done = 0; done < registers && complete;) {
            const int size = std::min(124, registers - done);
            complete =
                modbus_read_registers(context, base + done, size, values.data() + done) == size;
            done += size;
        }
        if (!complete) {
            ++failed;
            continue;
        }
        line.clear();
        char number[8];
        for (const uint16_t value : values) {
            line.append(number, static_cast<size_t>(std::snprintf(number, sizeof number, "%u,",
                                                                  static_cast<unsigned>(value))));
        }
        line.back() = '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
    std::fflush(stdout);
    modbus_close(context);
    modbus_free(context);
    return failed ? 1 : 0;
}
