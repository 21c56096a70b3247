// How a kept attachment is served: a type that no browser shows in the service's origin (only a
// few kinds keep theirs), and the head fields that make it a download, its name made safe.
#pragma once

#include <string>

const char *served_type(const std::string &type);
std::string download_fields(const std::string &name);
