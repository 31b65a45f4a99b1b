// Lists every include that crosses from one module to another without a
// DEPS edge for it in the module's CMakeLists.txt: the CMake edges are the
// real dependency graph, so each include of another module's header needs
// its line there. A module is a folder whose sources one library globs
// (velmar_module, or add_library over a file(GLOB ...)); its headers are the
// ones in that folder; a file the CMakeLists.txt takes out of the glob with
// list(REMOVE_ITEM ...) is not (a program's main.cpp beside its library).
// Tests are not looked at, nor libraries in a tests folder (their support).
//
//   node tools/check_deps.mjs            # missing edges; exit 1 when any
//   node tools/check_deps.mjs --graph    # also each module's edges as CMake has them
//
// Not part of .ci/run: rerun it after adding modules or includes.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const showGraph = process.argv.includes('--graph');
const skipDirs = new Set(['.git', 'build', 'node_modules', 'test', 'bench', 'tests', 'tools', 'docs']);

function findCMakeLists(dir, out) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    if (e.isDirectory()) {
      if (!skipDirs.has(e.name) && !e.name.startsWith('build')) findCMakeLists(path.join(dir, e.name), out);
    } else if (e.name === 'CMakeLists.txt' && dir !== root) {
      out.push(path.join(dir, e.name));
    }
  }
  return out;
}

// The arguments of each call `name(...)` in a CMake file, comments removed.
function calls(text, name) {
  const out = [];
  const re = new RegExp(`\\b${name}\\s*\\(([^)]*)\\)`, 'g');
  for (const m of text.matchAll(re)) out.push(m[1].split(/\s+/).filter(Boolean));
  return out;
}

function stripComments(text) {
  return text
    .split('\n')
    .map((l) => l.replace(/#.*$/, ''))
    .join('\n');
}

const modules = new Map(); // name -> {name, dir (relative), deps: Set}
const removed = new Set(); // files taken out of a library's glob (relative)
for (const file of findCMakeLists(root, [])) {
  const here = path.dirname(file);
  const text = stripComments(fs.readFileSync(file, 'utf8'));
  const vars = new Map([['CMAKE_CURRENT_SOURCE_DIR', here]]);
  const expand = (s) => s.replace(/\$\{(\w+)\}/g, (_, v) => vars.get(v) ?? '');
  for (const args of calls(text, 'set')) if (args.length === 2) vars.set(args[0], expand(args[1]));
  const rel = (p) => path.relative(root, path.resolve(here, expand(p)));

  for (const args of calls(text, 'velmar_module')) {
    const m = { name: '', dir: '', deps: new Set() };
    let key = '';
    for (const a of args) {
      if (['NAME', 'DIR', 'DEPS'].includes(a)) key = a;
      else if (a === 'PCH') m.deps.add('velmar_base_asio');
      else if (key === 'NAME') m.name = a;
      else if (key === 'DIR') m.dir = rel(a);
      else if (key === 'DEPS') m.deps.add(a);
    }
    if (m.name) modules.set(m.name, m);
  }

  // Plain libraries: add_library(name STATIC ${glob} | files...) with
  // target_link_libraries(name PUBLIC|PRIVATE ...) and target_precompile_headers REUSE_FROM.
  const globs = new Map();
  for (const args of calls(text, 'file')) {
    if (args[0] !== 'GLOB') continue;
    const pattern = args.find((a, i) => i > 1 && a !== 'CONFIGURE_DEPENDS');
    if (pattern) globs.set(args[1], path.dirname(rel(pattern)));
  }
  for (const args of calls(text, 'list')) {
    if (args[0] !== 'REMOVE_ITEM') continue;
    for (const f of args.slice(2)) removed.add(rel(f));
  }
  for (const args of calls(text, 'add_library')) {
    const [name, kind, first] = args;
    if (!name || modules.has(name) || kind === 'INTERFACE' || !first) continue;
    const g = first.match(/^\$\{(\w+)\}$/);
    const dir = g ? globs.get(g[1]) : path.dirname(rel(first));
    if (dir === undefined || dir.split(path.sep).some((d) => skipDirs.has(d))) continue;
    const deps = new Set();
    for (const t of calls(text, 'target_link_libraries')) {
      if (t[0] !== name) continue;
      for (const d of t.slice(1)) if (!['PUBLIC', 'PRIVATE', 'INTERFACE'].includes(d)) deps.add(d);
    }
    for (const t of calls(text, 'target_precompile_headers')) {
      if (t[0] === name && t.includes('REUSE_FROM')) deps.add(t[t.indexOf('REUSE_FROM') + 1]);
    }
    modules.set(name, { name, dir, deps });
  }
}

const byDir = new Map();
for (const m of modules.values()) byDir.set(m.dir, m);

const missing = new Map(); // module -> Map(dep -> [where...])
const uses = new Map(); // module -> Set(dep) as the includes need them
for (const m of [...modules.values()].sort((a, b) => a.name.localeCompare(b.name))) {
  const dir = path.join(root, m.dir);
  if (!fs.existsSync(dir)) continue;
  uses.set(m.name, new Set());
  for (const f of fs.readdirSync(dir).sort()) {
    if (!/\.(cpp|hpp|h)$/.test(f) || removed.has(path.join(m.dir, f))) continue;
    const lines = fs.readFileSync(path.join(dir, f), 'utf8').split('\n');
    lines.forEach((line, i) => {
      const inc = line.match(/^\s*#\s*include\s+"([^"]+)"/);
      if (!inc) return;
      const target = byDir.get(path.dirname(inc[1]));
      if (!target || target.name === m.name) return;
      uses.get(m.name).add(target.name);
      if (m.deps.has(target.name)) return;
      if (!missing.has(m.name)) missing.set(m.name, new Map());
      const need = missing.get(m.name);
      if (!need.has(target.name)) need.set(target.name, []);
      need.get(target.name).push(`${path.join(m.dir, f)}:${i + 1} includes ${inc[1]}`);
    });
  }
}

let count = 0;
for (const [mod, need] of missing) {
  for (const [dep, where] of need) {
    for (const w of where) {
      console.log(`${w}  (${mod} has no DEPS on ${dep})`);
      ++count;
    }
  }
}
if (count) {
  console.log(`\n${count} include(s) without a DEPS edge; add to the DEPS of:`);
  for (const [mod, need] of missing) console.log(`  ${mod}: ${[...need.keys()].join(' ')}`);
}

if (showGraph) {
  console.log('\nmodule: velmar DEPS in CMake | modules its includes use');
  for (const [name, used] of uses) {
    const deps = [...modules.get(name).deps].filter((d) => modules.has(d) && d !== 'velmar_base_asio');
    console.log(`  ${name}: ${deps.join(' ') || '-'} | ${[...used].filter((d) => d !== 'velmar_base_asio').join(' ') || '-'}`);
  }
}
process.exit(count ? 1 : 0);
