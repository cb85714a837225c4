import type { Catalogue } from "../i18n.ts";

const ptBR: Catalogue = {
  "account.title": "Conta",
  "account.sign_out": "Sair",
  "account.state.unknown": "Verificando a conta…",
  "account.state.signed_out": "Desconectado",
  "account.state.active": "Conectado",
  "account.state.suspended": "Suspensa",
  "account.state.locked": "Bloqueada: saia para começar de novo",
  "app.tagline": "Perfis de navegador isolados para o Zelk Browser",
  "about.title": "Sobre",
  "about.version": "Versão {version}",
  "about.version_loading": "Lendo a versão…",
  "about.version_failed": "Não foi possível ler a versão: {error}",
  "about.outside": "Abra esta página no programa de desktop do Zelk para ver a versão.",
  "settings.theme": "Tema",
  "settings.theme.dark": "Escuro",
  "settings.theme.light": "Claro",
  "settings.theme.system": "Sistema",
  "settings.language": "Idioma",
};
export default ptBR;
