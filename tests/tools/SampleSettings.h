// A whole gateway settings file, as a gateway offers it (CR LF), for the rovan-config tests.
#pragma once

#include <string>

// Holds one complete settings text of KEY=value lines for tests to share. Adjacent literals join
// into a single string, so each piece must carry its own CR LF, or two settings would run together
// on one line. Numbered keys belong to slots 1 to 5, and the slots differ on purpose: all five
// have ENABLED and BAUDRATE, only 1 to 3 have HDLC_ADDR, and only 1 has METER_PASSWORD. Being
// inline, the string is one object however many test sources include it.
inline const std::string SampleText = "CONFIG_VERSION=1.7\r\n"
                                      "HDLC_ADDR_1=17\r\n"
                                      "ENABLED_1=-1\r\n"
                                      "BAUDRATE_1=9600\r\n"
                                      "METER_PASSWORD_1=secret1\r\n"
                                      "HDLC_ADDR_2=18\r\n"
                                      "ENABLED_2=-1\r\n"
                                      "BAUDRATE_2=115200\r\n"
                                      "HDLC_ADDR_3=19\r\n"
                                      "ENABLED_3=0\r\n"
                                      "BAUDRATE_3=9600\r\n"
                                      "ENABLED_4=0\r\n"
                                      "BAUDRATE_4=9600\r\n"
                                      "ENABLED_5=0\r\n"
                                      "BAUDRATE_5=9600\r\n"
                                      "MB_BAUDRATE=19200\r\n"
                                      "MB_SLAVE_ID=1\r\n"
                                      "MB_PARITY=E\r\n"
                                      "MB_SERIAL_MODE=RS 485\r\n"
                                      "MB_BYTES_SEQUENCE=0\r\n"
                                      "MB_MAP_TYPE=0\r\n"
                                      "MBTCP_IP=192.168.1.50\r\n"
                                      "MBTCP_MASK=255.255.255.0\r\n"
                                      "MBTCP_GATEWAY=192.168.1.1\r\n"
                                      "MBTCP_PORT=502\r\n"
                                      "MBTCP_IDLE_TIMEOUT=60\r\n"
                                      "HDLC_TIMEOUT_MS=1500\r\n";
