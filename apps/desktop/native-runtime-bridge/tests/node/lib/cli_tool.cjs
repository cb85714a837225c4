// What the command-line tool `zelk` does with the module, for the tests: a copy of node named
// zelk in a signed payload runs this script, loads "zelk_cli_bridge.node" from its own folder and
// answers one JSON command a line (ZELK_CLI_MODULE names another module file, for payloads whose
// own module resource is deliberately unusable) on standard input the way the zelkd stand-in's driver does:
//   {"call": name, "args": [...]}  ->  {"ok":true,"value":v} | {"ok":false,"code","message"}
'use strict';
const path = require('node:path');
const readline = require('node:readline');

const module_ = { exports: {} };
process.dlopen(module_, process.env.ZELK_CLI_MODULE || path.join(path.dirname(process.execPath), 'zelk_cli_bridge.node'));
const bridge = module_.exports;
const reply = (value) => process.stdout.write(JSON.stringify(value) + '\n');
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const command = JSON.parse(line);
  try {
    reply({ ok: true, value: bridge[command.call](...(command.args || [])) });
  } catch (e) {
    reply({ ok: false, code: e.code, message: e.message });
  }
});
