#!/usr/bin/env python3
"""Hostile neighbours for bench/soak, run in the lan namespace.

  soak_hostile.py ADDRESS WORDS_ADDRESS PREFIX_ADDRESS [--flood N] [--cap BYTES]

ADDRESS answers every MNDP request with a flood of N datagrams of 2,000 bytes, each full of
entries, with a different MAC and an identity holding markup and invalid UTF-8, and listens on
the API port so that the flood's routers count as reachable. Whoever connects to its API port
gets endless reply words; WORDS_ADDRESS does the same, and PREFIX_ADDRESS answers with a word
that announces 4 GiB followed by endless bytes. Each API connection is fed at most BYTES (then
kept open and silent) so that a run stays within the machine's memory; the helper cannot tell
that from endless. On SIGTERM prints one line: MNDP answers and API bytes sent."""
import signal
import socket
import struct
import sys
import threading

sent_api = 0
sent_mndp = 0
lock = threading.Lock()


def entry(kind, value):
    return struct.pack(">HH", kind, len(value)) + value


def datagram(i):
    mac = bytes([0x02, 0x66, (i >> 24) & 0xFF, (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF])
    identity = b'<img src=x onerror="alert(1)">&amp;\xff\xfe\xc3(' + str(i).encode()
    d = b"\0\0\0\0" + entry(1, mac) + entry(5, identity) + entry(7, b"7.14.2 (stable)")
    d += entry(8, b"MikroTik") + entry(12, b"<b>board</b>") + entry(16, b"ether\x801")
    while 2000 - len(d) >= 16:
        d += entry(99, b"\x00junk\xff\xfe\x01")  # types the decoder skips
    return d + entry(99, b"\xff" * (2000 - len(d) - 4))


def mndp_flood(address, count):
    global sent_mndp
    listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listen.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listen.bind(("0.0.0.0", 5678))
    send = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    send.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    send.bind((address, 5678))
    grams = [datagram(i) for i in range(count)]
    while True:
        data, peer = listen.recvfrom(4096)
        if len(data) != 4:
            continue
        for g in grams:
            try:
                send.sendto(g, peer)
            except OSError:
                pass
        with lock:
            sent_mndp += len(grams)


def feed(conn, head, chunk, cap):
    global sent_api
    try:
        conn.recv(65536)  # the login request
        conn.sendall(head)
        total = len(head)
        while total < cap:
            conn.sendall(chunk)
            total += len(chunk)
            with lock:
                sent_api += len(chunk)
        conn.recv(1)  # silent until the helper gives up
    except OSError:
        pass
    finally:
        conn.close()


def api_server(address, head, chunk, cap):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((address, 8728))
    srv.listen(64)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=feed, args=(conn, head, chunk, cap), daemon=True).start()


def main():
    args = sys.argv[1:]
    flood, cap = 2000, 64 << 20
    if "--flood" in args:
        i = args.index("--flood")
        flood = int(args[i + 1])
        del args[i:i + 2]
    if "--cap" in args:
        i = args.index("--cap")
        cap = int(args[i + 1])
        del args[i:i + 2]
    address, words_address, prefix_address = args
    word = b"\x03!re" + b"\x0b=name=xxxxx"
    endless_words = word * 4096
    threading.Thread(target=mndp_flood, args=(address, flood), daemon=True).start()
    for a in (address, words_address):
        threading.Thread(target=api_server, args=(a, b"", endless_words, cap), daemon=True).start()
    threading.Thread(target=api_server,
                     args=(prefix_address, b"\xf0\xff\xff\xff\xff", b"A" * 65536, cap),
                     daemon=True).start()
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    with lock:
        print(f"hostile: {sent_mndp} MNDP answers of 2000 bytes, {sent_api} API bytes sent", flush=True)


if __name__ == "__main__":
    main()
