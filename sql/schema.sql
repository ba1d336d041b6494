-- The tracker's tables. Safe to run again: existing tables and their rows are kept.
--
-- Hashes and peer ids are the 20 raw bytes, not hex. The tracker talks latin1 to the server, in
-- which every byte value is a character, and the text columns are latin1 too, so every byte a
-- client sends is stored and read back unchanged.

-- One row per peer of a torrent. REPLACE on an announce must overwrite the peer's earlier row,
-- hence the key on (bhash, bid). bip holds at most the 15 bytes of a dotted IPv4 address.
CREATE TABLE IF NOT EXISTS dstate (
  bhash BINARY(20) NOT NULL,
  bid BINARY(20) NOT NULL,
  bip VARCHAR(15) NOT NULL DEFAULT '',
  bport INT NOT NULL DEFAULT 0,
  buploaded BIGINT NOT NULL DEFAULT 0,
  bdownloaded BIGINT NOT NULL DEFAULT 0,
  bleft BIGINT NOT NULL DEFAULT 0,
  btime DATETIME NOT NULL,
  PRIMARY KEY (bhash, bid),
  KEY btime (btime)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

-- Completion counts. An announce inserts the hash and then increments: the insert must fail
-- for a hash already present, and a new row must start at 0.
CREATE TABLE IF NOT EXISTS completed (
  bhash BINARY(20) NOT NULL,
  bcompleted INT NOT NULL DEFAULT 0,
  PRIMARY KEY (bhash)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

-- The allowed torrents, kept by programs outside the tracker.
CREATE TABLE IF NOT EXISTS allowed (
  bhash BINARY(20) NOT NULL,
  bname VARCHAR(1024) NOT NULL DEFAULT '',
  PRIMARY KEY (bhash)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

-- Work tables of the statistics export. seeders and leechers are first filled with every hash
-- at 0 and then overwritten by REPLACE with the real counts, which needs the key on bhash.
CREATE TABLE IF NOT EXISTS hashes (
  bhash BINARY(20) NOT NULL,
  PRIMARY KEY (bhash)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

CREATE TABLE IF NOT EXISTS seeders (
  bhash BINARY(20) NOT NULL,
  bseeders INT NOT NULL DEFAULT 0,
  PRIMARY KEY (bhash)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

CREATE TABLE IF NOT EXISTS leechers (
  bhash BINARY(20) NOT NULL,
  bleechers INT NOT NULL DEFAULT 0,
  PRIMARY KEY (bhash)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

-- The exported statistics, read by outside programs and by scrape. The counts may be NULL:
-- the export fills them through LEFT JOINs, and a torrent nobody has completed has no
-- completed row. The key on bhash is what the in-place update (ON DUPLICATE KEY) finds.
CREATE TABLE IF NOT EXISTS torrents (
  bhash BINARY(20) NOT NULL,
  bseeders INT NULL DEFAULT NULL,
  bleechers INT NULL DEFAULT NULL,
  bcompleted INT NULL DEFAULT NULL,
  PRIMARY KEY (bhash)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;
