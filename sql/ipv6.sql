-- Widens the address column for IPv6 peers (vorb_ipv6): the longest IPv6 text has 45
-- characters. Safe to run again, and harmless without IPv6: the tracker then writes at most the
-- 15 bytes of a dotted IPv4 address as before. scripts/run applies it after schema.sql.
ALTER TABLE dstate MODIFY bip VARCHAR(45) NOT NULL DEFAULT '';
