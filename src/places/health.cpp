/*
 * Records capture errors in the shared health data and writes the version line that is checked
 * beside the executable.
 */
#include "places/health.h"

#include "core/files.h"
#include "core/version.h"
#include "places/beside_exe.h"

namespace tandro {

void Health::note_error(const std::string& text) const {
  with([&](HealthData& d) {
    d.last_error = text;
    d.falls += 1;
  });
}

namespace update {

void write_health() {
  auto path = beside_exe("tandro-health.txt");
  // Without a known executable path nothing is written, and nobody is told.
  if (!path) return;
  std::string line(kVersion);
  line += '\n';
  (void)files::write(*path, line);
}

}  // namespace update
}  // namespace tandro
