// The service settings as the program was built with them.
#include "service_settings.h"

#include "settings.h"

service_settings built_in_settings()
{
    return { built_in::service_host, built_in::site, built_in::ca_pem, {} };
}
