# Prints frames built by pymodbus, one per line: name, the ASCII line form and the RTU
# line form, both as hexadecimal bytes, separated by blanks.
from pymodbus.bit_read_message import ReadCoilsResponse
from pymodbus.bit_write_message import WriteMultipleCoilsRequest
from pymodbus.factory import ClientDecoder, ServerDecoder
from pymodbus.framer.ascii_framer import ModbusAsciiFramer
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.pdu import ExceptionResponse
from pymodbus.register_read_message import ReadHoldingRegistersRequest, ReadHoldingRegistersResponse
from pymodbus.register_write_message import WriteMultipleRegistersRequest

COILS = [True, False, True, True, False, False, True, True, True, False]

FRAMES = [
    ("read_holding_query", ReadHoldingRegistersRequest(0, 1, unit=1)),
    ("read_holding_query_high", ReadHoldingRegistersRequest(0xFF80, 125, unit=247)),
    ("read_holding_reply", ReadHoldingRegistersResponse([0x1234, 0xFFFF, 0x00A0], unit=1)),
    ("write_registers_query", WriteMultipleRegistersRequest(7, [0x0102, 0xA0B0], unit=17)),
    ("write_coils_query", WriteMultipleCoilsRequest(19, COILS, unit=17)),
    ("read_coils_reply", ReadCoilsResponse(COILS, unit=2)),
    ("exception_reply", ExceptionResponse(0x03, 0x02, unit=1)),
    ("gateway_exception_reply", ExceptionResponse(0x03, 0x0B, unit=1)),
]

ascii_framer = ModbusAsciiFramer(ClientDecoder())
rtu_framer = ModbusRtuFramer(ServerDecoder())
for name, message in FRAMES:
    print(name, ascii_framer.buildPacket(message).hex(), rtu_framer.buildPacket(message).hex())
