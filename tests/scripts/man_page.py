#!/usr/bin/env python3
"""The man page names every flag that --help lists, each with the default that --help gives."""
import re
import subprocess
import sys

service, page = sys.argv[1], sys.argv[2]
help_text = subprocess.run([service, "--help"], capture_output=True, text=True, check=True).stdout

# A row starts with two spaces and its flag; its help may go on over the lines after it.
rows, current = {}, None
for line in help_text.splitlines():
    row = re.match(r"  (--[a-z-]+)(?: \S+)?\s*(.*)", line)
    if row:
        current = row.group(1)
        rows[current] = row.group(2)
    elif current and line.startswith(" " * 31):
        rows[current] += " " + line.strip()
    else:
        current = None

roff = open(page, encoding="utf-8").read()
# Each .TP entry as plain text: roff's escapes and fonts taken off, lines joined.
entries = [re.sub(r"\s+", " ", re.sub(r'\\f[BIRP]|\\(?=-)|^\.[A-Z]+ ?|"', "", e, flags=re.M))
           for e in roff.split(".TP\n")[1:]]

failures = []
for flag, text in rows.items():
    if flag == "--help":
        continue
    entry = next((e for e in entries if e.split()[0] == flag), None)
    default = re.search(r"\(default (.*)\)$", text)
    if entry is None:
        failures.append(f"{flag}: not in the man page")
    elif default and f"default {default.group(1)}" not in entry:
        failures.append(f"{flag}: the man page does not say 'default {default.group(1)}'")
for entry in entries:
    flag = entry.split()[0]
    if flag.startswith("--") and flag not in rows:
        failures.append(f"{flag}: in the man page, unknown to --help")

print("\n".join(failures) or f"{len(rows) - 1} flags agree")
sys.exit(1 if failures else 0)
