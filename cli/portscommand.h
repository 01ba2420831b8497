// `flash-update-cli ports`: the serial devices present.
#pragma once

// Prints them on stdout; returns the exit code.
int ListPorts();
