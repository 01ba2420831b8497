// `flash-update-cli ports`: the serial devices present.
#pragma once

// Prints them on stdout, as a table or (plain) one tab-separated line each; returns the exit code.
int ListPorts(bool plain);
