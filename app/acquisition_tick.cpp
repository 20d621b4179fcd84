// Placeholder: the acquisition tick comes later.
#include "unit_panel.h"

namespace pelcor {
void DevForm::MeasTimer_Timer(int) {}
std::size_t DevForm::FormatInterval(Fixed4, int, char*) const { return 0; }
}  // namespace pelcor
