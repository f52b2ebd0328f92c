#pragma once
// The version every program of the project reports with --version.
#define RAVLO_VERSION "1.1.0"
