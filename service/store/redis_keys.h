// The store's keys on Redis: what each holds and how long it lives, and the one builder of each
// name, so that a script's caller and the scripts (lua/, which state the same lifetimes in their
// banners) agree on one schema.
//
// A mailbox's keys share the hash tag of its address: lapse:{a}:box (owner, client, bytes,
// renewed, version), lapse:{a}:mails (a list of "<bytes> <object>", redis_record.h), lapse:{a}:last
// ("<lapse time> <session>", kept a day after the lapse). They expire with the lapse; the scripts
// also check the renewal time. A fetch renews only once a quarter of the lapse has passed since the
// last renewal, so that most fetches write nothing, and a renewal keeps the mailbox the lapse and a
// quarter: a mailbox lapses between the lapse and the lapse and a quarter after its last fetch. The
// version changes with every mail stored or dropped, and starts at the opening time in
// microseconds, so that a mailbox opened again does not repeat an earlier one's. A fetch reads the
// box with one HMGET, and runs its script only when a renewal is due or the mailbox has lapsed; a
// version this process has seen is answered from its cache, and otherwise the mails come with a
// plain LRANGE. Whether a recipient is taken is read the same way, without a script.
//
// A mail's kept attachments live beside it under its mailbox's tag, in lapse:{a}:files (a hash:
// TOKEN -> the bytes, TOKEN:meta -> "<ordinal> {name,type}", mail:ORDINAL -> the mail's tokens),
// written by the delivery's script with the mail's entry, which stays in the earlier release's
// form; the mail's ordinal is the box's version after that delivery (lua/deliver.lua says why
// that marks its place). The same script deletes the files of the mails it drops, and a file is
// served only while its mail's ordinal is still in the list. The files key is made with the box's
// expiry and renewed with the box by the same scripts; a claim that opens the box afresh drops an
// earlier holder's. Each mailbox's copy of a mail has tokens of its own, whose first digits are the
// mailbox's handle (redis_files.h): lapse:{handle:H}, under a tag of its own (any slot), holds the
// address, written with the box's time to live after a mail with files is stored and before it is
// confirmed, and renewed with the box, so that it lapses with it. One key per mailbox that has
// files, whatever their number: a renewal costs the same for one file or thousands. A token of the
// release before, which had no handle, is still found through its pointer, lapse:{file:TOKEN}.
//
// What is counted across mailboxes lives under hash tags of its own, touched in calls of their own:
// - lapse:{session:S}:boxes, lapse:{client:C}:boxes and lapse:{network:N}:boxes, the live
//   addresses of a session, of a client address and of its network by lapse time. A claim reserves
//   its address in all three at once, before its mailbox's script, and gives the places back when
//   the claim is not granted. Exact: the reservation is atomic and its lapse time is the
//   mailbox's, renewed with it (a renewal adds a place the count lacks). A process that dies
//   between the calls leaves a place taken until that lapse time. A count whose master cannot be
//   asked is kept by each process on its own until the mailboxes it counted lapse
//   (stand_in_counts.h): a lost master refuses only its own mailboxes' claims, and a client may
//   hold its count once in Redis and once more in each process while the master is away.
// - lapse:{total:R}:boxes and lapse:{total:R}:bytes, R one of 16 shards by the address's slot:
//   live addresses by lapse time, and their bytes with the sum in field "". Each process reads
//   the shards once a second and passes what it read, with its own changes since, to the claim
//   and delivery scripts; the bytes its mails added go with its next reading, not a call per
//   mail. Approximate: other processes' claims reach this process's figure within a second and
//   their mails within two, so each limit may be passed by what all the processes grant in that
//   time. A figure that would refuse is read afresh first, so one process alone is exact. Bytes
//   a process had not yet passed on when it ended are not counted until their mailbox lapses.
// - Lapsed-address records have no cap of their own on Redis: each lapses after --lapsed-kept.
#pragma once

#include "base/client_info.h"

#include <string>
#include <string_view>
#include <vector>

std::string mailbox_key(const std::string &address, const char *part);
std::string session_key(const std::string &session);
std::string client_key(const std::string &client);
std::string network_key(const std::string &network);
std::string files_key(const std::string &address);
// The address whose files a token's handle (redis_files.h) names.
std::string handle_key(const std::string &handle);
// The addresses a file's token led to in the release before, which kept no handle.
std::string pointer_key(const std::string &token);

constexpr unsigned total_shards = 16;
unsigned shard_of(const std::string &address);
// A shard's live addresses by lapse time, then their bytes by address.
std::vector<std::string> total_keys(unsigned shard);

// The box's client field: the address, then after a space its network; empty for one of our own
// networks. A box that an earlier version kept holds the address alone.
std::string client_field(const counted_client &client);
counted_client client_of_field(std::string_view field);
