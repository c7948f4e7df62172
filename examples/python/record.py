#!/usr/bin/env python3
"""Records a few seconds from a capture device and prints the header of the result.

    python record.py OUT.wav [SECONDS [DEVICE]]

Natively (libcorvane.so) there is no capture device: cvr_Open refuses, which is printed.
"""

import struct
import sys

import corvane


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    path = argv[1]
    seconds = float(argv[2]) if len(argv) > 2 else 3.0
    device = int(argv[3]) if len(argv) > 3 else 0
    try:
        for index, name in enumerate(corvane.devices(), start=3):
            print(f"{index:3}  {name}")
        corvane.record(path, seconds, device=device)
    except corvane.CorvaneError as error:
        print(error, file=sys.stderr)
        return 1
    with open(path, "rb") as f:
        header = f.read(corvane.CVR_WAVE_HEADER_BYTES)
    riff, _, wave, _, _, tag, channels, rate, byte_rate, align, bits, _, data = struct.unpack("<4sI4s4sIHHIIHH4sI", header)
    print(f"{path}: {riff.decode()} {wave.decode()}, format {tag}, {channels} ch, {rate} Hz, {bits} bits, "
          f"{byte_rate} bytes/s, block {align}, {data} data bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
