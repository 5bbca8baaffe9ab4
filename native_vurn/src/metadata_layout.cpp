// Metadata-layout module: manifest size attribution and simulated metadata layouts.
#include "vurn/metadata_layout.hpp"
