// The command line: every option, limits and deadlines included, is one row of one table, from
// which --help is made and by which the arguments are read.
#pragma once

#include "companion.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

struct option_row
{
    std::string flag; // "--mail-bytes"
    std::string value; // what it takes, as --help shows it ("N", "FILE"); empty for a switch
    std::string help; // one line
    std::function<void(companion_options &, const std::string &value)> set; // throws bad_option
    std::function<std::string(const companion_options &)> shown; // the default as given; or none
    std::string section = "Options"; // the --help heading it goes under
};

struct bad_option : std::invalid_argument
{
    using std::invalid_argument::invalid_argument;
};

// Where a packaged service finds its certificate and key, as its settings file names them too.
inline const char default_cert_file[] = "/etc/lapsemail/tls/fullchain.pem";
inline const char default_key_file[] = "/etc/lapsemail/tls/privkey.pem";

const std::vector<option_row> &option_table();
// The --help text: each row with its default as the table's defaults give it.
std::string usage();
// Reads argv into options over the defaults; throws bad_option saying which argument is wrong.
companion_options parse_options(int argc, const char *const *argv, companion_options defaults);
