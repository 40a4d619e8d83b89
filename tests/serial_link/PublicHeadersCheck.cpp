// The headers programs include keep the serial port and the worker thread to
// themselves: this file stops compiling when SerialLink.h brings in <termios.h> or the
// definition of the port or the thread class. It must include SerialLink.h first.
#include "serial_link/SerialLink.h"

#if defined(_TERMIOS_H) || defined(_SYS_TERMIOS_H)
#error "SerialLink.h brings in <termios.h>"
#endif

namespace {

template <typename T>
concept Defined = requires {
    sizeof(T);
};

static_assert(!Defined<TTransactionThread>, "SerialLink.h brings in the worker thread");
static_assert(!Defined<TSerialPortDevice>, "SerialLink.h brings in the serial port");
// The names themselves stay declared: the connection hands them out by reference.
static_assert(Defined<TModbusConnection> && Defined<TModbusClient> && Defined<TModbusServer>);

} // namespace
