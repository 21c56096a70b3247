// The random user name: six lower-case letters, then five digits.
#pragma once

#include <QString>

// A freshly drawn name from the process's generator, seeded afresh at every start.
QString random_name();

// The check box's handler: ticked, fills `line` with a new name and locks it; cleared, unlocks it.
void checkbox();
