import type { Catalogue } from "../i18n.ts";

const es419: Catalogue = {
  "account.title": "Cuenta",
  "account.sign_out": "Cerrar sesión",
  "account.state.unknown": "Comprobando la cuenta…",
  "account.state.signed_out": "Sesión cerrada",
  "account.state.active": "Sesión iniciada",
  "account.state.suspended": "Suspendida",
  "account.state.locked": "Bloqueada: cierra sesión para empezar de nuevo",
  "app.tagline": "Perfiles de navegador aislados para Zelk Browser",
  "about.title": "Acerca de",
  "about.version": "Versión {version}",
  "about.version_loading": "Leyendo la versión…",
  "about.version_failed": "No se pudo leer la versión: {error}",
  "about.outside": "Abre esta página en el programa de escritorio de Zelk para ver su versión.",
  "settings.theme": "Tema",
  "settings.theme.dark": "Oscuro",
  "settings.theme.light": "Claro",
  "settings.theme.system": "Sistema",
  "settings.language": "Idioma",
};
export default es419;
