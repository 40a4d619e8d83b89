// A libmodbus TCP server on 127.0.0.1 for the poll benchmark: 10000 holding registers of
// fixed values (each meter block's first register 170, as the gateway's firmware version),
// one client at a time, until the parent closes our standard input or sends SIGTERM.
//
//   bench_poll_server PORT_FILE    writes the port it listens on into PORT_FILE
//   bench_poll_server --rtu DEVICE serial Modbus RTU at slave address 1 on DEVICE (115200 8N1)
#include <modbus/modbus.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
    const bool rtu = argc == 3 && std::string_view(argv[1]) == "--rtu";
    if (argc != 2 && !rtu) {
        std::fprintf(stderr, "usage: bench_poll_server PORT_FILE | --rtu DEVICE\n");
        return 2;
    }
    modbus_mapping_t* mapping = modbus_mapping_new(0, 0, 10000, 0);
    if (!mapping)
        return 1;
    for (int i = 0; i < 10000; ++i)
        mapping->tab_registers[i] = static_cast<uint16_t>(0x4000 + i * 7);
    for (int block = 0; block < 10000; block += 200)
        mapping->tab_registers[block] = 170;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    if (rtu) {
        // libmodbus ends a query by its length, so the reply starts at once.
        modbus_t* context = modbus_new_rtu(argv[2], 115200, 'N', 8, 1);
        if (!context || modbus_set_slave(context, 1) < 0 || modbus_connect(context) < 0)
            return 1;
        for (;;) {
            // Our parent has gone (standard input closed): the end.
            pollfd parent{STDIN_FILENO, POLLIN, 0};
            if (::poll(&parent, 1, 0) > 0)
                break;
            const int length = modbus_receive(context, query);
            if (length > 0)
                modbus_reply(context, query, length, mapping);
        }
        modbus_close(context);
        modbus_free(context);
        modbus_mapping_free(mapping);
        return 0;
    }
    modbus_t* context = modbus_new_tcp("127.0.0.1", 0);
    if (!context)
        return 1;
    const int listener = modbus_tcp_listen(context, 1);
    if (listener < 0)
        return 1;
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    if (FILE* file = std::fopen(argv[1], "w")) {
        std::fprintf(file, "%d\n", ntohs(address.sin_port));
        std::fclose(file);
    }
    for (;;) {
        // A client waits in the queue, or our parent has gone (standard input closed).
        pollfd fds[2] = {{listener, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || (fds[1].revents & (POLLIN | POLLHUP)))
            break;
        int listening = listener;
        const int client = modbus_tcp_accept(context, &listening);
        if (client < 0)
            continue;
        for (;;) {
            const int length = modbus_receive(context, query);
            if (length < 0)
                break;
            if (length > 0)
                modbus_reply(context, query, length, mapping);
        }
        ::close(client);
    }
    ::close(listener);
    modbus_mapping_free(mapping);
    modbus_free(context);
    return 0;
}
