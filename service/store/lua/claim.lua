-- Claims a mailbox for a session: after clock.lua and mailbox.lua.
-- -------------------------------------------------------------------------------------------------
-- Lifetimes: as mailbox.lua states. A mailbox opened afresh loses an earlier holder's mails and
-- files before it is made, so nothing of theirs outlives the box it belonged to; a granted one is
-- renewed whole, by renew().
-- -------------------------------------------------------------------------------------------------
-- ARGV[5..8]: the session; its client field ("address network", empty for our own networks);
-- "1" when the store has room for one more mailbox; "back" when only the address's last session
-- may open it (a client that slept past the lapse), else "claim".
-- Returns {'granted', lapse time, client field} for the session's own live mailbox, renewed;
-- {'opened', lapse time} for one opened afresh; or {'taken'}, {'gone'}, {'full'}.
if live() then
  if redis.call('HGET', B, 'owner') ~= ARGV[5] then return {'taken'} end
  return {'granted', renew(), redis.call('HGET', B, 'client') or ''}
end
if ARGV[8] == 'back' and not rested(ARGV[5]) then return {'gone'} end
if ARGV[7] ~= '1' then return {'full'} end
return {'opened', open(ARGV[5], ARGV[6])}
