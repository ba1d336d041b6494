"""A UDP tracker client written from the protocol, not from our C++ code: connect, announce
(with the URL data option), scrape and error, every number big-endian."""
import random
import socket
import struct

PROTOCOL_ID = 0x41727101980
CONNECT, ANNOUNCE, SCRAPE, ERROR = 0, 1, 2, 3
EVENTS = {None: 0, "completed": 1, "started": 2, "stopped": 3}


def free_udp_port():
    """A loopback UDP port below the ephemeral range that nothing uses."""
    for _ in range(100):
        port = random.randrange(20000, 32000)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free UDP port below the ephemeral range")


class UdpClient:
    # Every wait is for an answer that is due, so it may be long: the thread sanitizer build on
    # a loaded machine can take seconds.
    def __init__(self, port, timeout=20):
        self.address = ("127.0.0.1", port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(timeout)
        self.next_transaction = random.randrange(1 << 31)

    def close(self):
        self.sock.close()

    def transaction(self):
        self.next_transaction = (self.next_transaction + 1) & 0xFFFFFFFF
        return self.next_transaction

    def send(self, packet):
        self.sock.sendto(packet, self.address)

    def receive(self):
        """The next datagram, or None after the time-out."""
        try:
            return self.sock.recv(65536)
        except socket.timeout:
            return None

    def connect(self):
        transaction = self.transaction()
        self.send(struct.pack(">QII", PROTOCOL_ID, CONNECT, transaction))
        answer = self.receive()
        action, echoed, connection_id = struct.unpack(">IIQ", answer)
        assert (action, echoed) == (CONNECT, transaction), answer
        return connection_id

    @staticmethod
    def announce_packet(connection_id, transaction, info_hash, peer_id, port=6000, left=0,
                        event=None, downloaded=0, uploaded=0, ip=0, num_want=-1,
                        url_data=b"/announce"):
        packet = struct.pack(">QII20s20sqqqIIIiH", connection_id, ANNOUNCE, transaction,
                             info_hash, peer_id, downloaded, left, uploaded,
                             EVENTS.get(event, event), ip, 0, num_want, port)
        for at in range(0, len(url_data), 255):
            piece = url_data[at:at + 255]
            packet += bytes([2, len(piece)]) + piece
        return packet

    def announce(self, connection_id, info_hash, peer_id, **fields):
        """("announce", interval, leechers, seeders, [(ip, port)...]) or ("error", text)."""
        transaction = self.transaction()
        self.send(self.announce_packet(connection_id, transaction, info_hash, peer_id, **fields))
        return self.answer(transaction)

    def scrape(self, connection_id, hashes):
        """("scrape", [(seeders, completed, leechers)...]) or ("error", text)."""
        transaction = self.transaction()
        self.send(struct.pack(">QII", connection_id, SCRAPE, transaction) + b"".join(hashes))
        return self.answer(transaction)

    def answer(self, transaction):
        data = self.receive()
        if data is None:
            return None
        action, echoed = struct.unpack(">II", data[:8])
        assert echoed == transaction, (echoed, transaction)
        if action == ERROR:
            return ("error", data[8:])
        if action == ANNOUNCE:
            interval, leechers, seeders = struct.unpack(">III", data[8:20])
            peers = [(socket.inet_ntoa(data[i:i + 4]), struct.unpack(">H", data[i + 4:i + 6])[0])
                     for i in range(20, len(data), 6)]
            assert (len(data) - 20) % 6 == 0, data
            return ("announce", interval, leechers, seeders, peers)
        if action == SCRAPE:
            return ("scrape", [struct.unpack(">III", data[i:i + 12])
                               for i in range(8, len(data), 12)])
        raise AssertionError("unexpected action %d" % action)
