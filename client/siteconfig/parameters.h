// Settings of the parameter service that have no public parameter id.
#ifndef BROVA_SITECONFIG_PARAMETERS_H
#define BROVA_SITECONFIG_PARAMETERS_H

namespace brova {

// The time-out setting as text: KORVEL_TM_TIMEOUT when set, else the
// default site's `timeout` key; a new malloc'd text, or null when neither
// has a value.
char *timeout_parameter();

}  // namespace brova

#endif
