// The usage text and the version banner of kuvat.
#pragma once

// Prints the usage text on standard output.
void kuvat_usage();
// Prints the version banner on standard output.
void ShowKuvatVersion();

// The program version and the backup stream format version it writes.
#define KUVAT_VERSION_MAJOR "1"
#define KUVAT_VERSION_MINOR "2"
#define KUVAT_VERSION_REVISION "0"
#define KUVAT_FORMAT_MAJOR "1"
#define KUVAT_FORMAT_MINOR "2"
#define KUVAT_FORMAT_REVISION "0"
