#pragma once

// A multistrap run that exits 0 may still have unpacked packages only in part (a full disk):
// it notices a failed `dpkg -X` only to print "Skipping..." on its standard output and go
// on, and it does not notice its other dpkg-deb runs (the control fields, the maintainer
// scripts) failing at all. Their errors reach its standard error.

#include <stdexcept>
#include <string>

class unpack_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws unpack_error when what a multistrap run printed shows a package that it could not
// unpack in full: "dpkg -X failed" on its standard output `out`, or an error line of dpkg-deb,
// or of mktemp (the scratch directory of each package), on its standard error `err`. The
// message names the packages whose dpkg -X failed (as `out` gives them; none when `out` was
// not collected), the system's error text, and the error line that carries it.
void check_unpack(const std::string& out, const std::string& err);
