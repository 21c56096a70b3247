-- A pointer from a file's token to the mailboxes that hold it: a set, since one mail may go to
-- several; it lives as long as the longest lived of them, or a little longer, and leads to nothing
-- once they have lapsed.
-- KEYS[1]: lapse:{file:TOKEN}.
-- ARGV[2..3]: how long it is kept at least (ms); an address it leads to, or none when only renewed.
-- Returns 1 while the pointer exists, else 0.
if ARGV[3] ~= '' then redis.call('SADD', KEYS[1], ARGV[3]) end
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
if redis.call('PTTL', KEYS[1]) < tonumber(ARGV[2]) then redis.call('PEXPIRE', KEYS[1], ARGV[2]) end
return 1
