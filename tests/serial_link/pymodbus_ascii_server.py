#!/usr/bin/python3
"""A pymodbus serial server with ASCII framing for the client tests: server address 1,
holding registers 0-199 valued 1000 + address. Usage: pymodbus_ascii_server.py PORT"""
import asyncio
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncSerialServer
from pymodbus.transaction import ModbusAsciiFramer

store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [1000 + i for i in range(200)]),
                           zero_mode=True)
context = ModbusServerContext(slaves={1: store}, single=False)


async def main():
    await StartAsyncSerialServer(context=context, framer=ModbusAsciiFramer, port=sys.argv[1],
                                 baudrate=115200, parity="N", stopbits=1, bytesize=8)


asyncio.run(main())
