#include "UrlSchemeRegistration.h"

#include "core/UrlSchema.h"

#include <QWebEngineUrlScheme>

void registerUrlSchemes()
{
    // Content served from the packaged archive: a secure origin that may
    // reach local files, answers cross-origin requests (fetch and XHR of
    // the package's own data) and is not restricted by page CSP.
    QWebEngineUrlScheme scheme(Constants::UrlSchema::kelzip().toLatin1());
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed
                    | QWebEngineUrlScheme::CorsEnabled | QWebEngineUrlScheme::ContentSecurityPolicyIgnored);
    QWebEngineUrlScheme::registerScheme(scheme);
}
