// Compiles src/ twice: CommonJS into dist/cjs (the package's "main" and its
// "require" entry) and ES modules into dist/esm (its "import" entry). Each
// folder gets a package.json naming its module type.
import { spawnSync } from 'node:child_process';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const tsc = createRequire(import.meta.url).resolve('typescript/bin/tsc');
const dist = join(root, 'dist');
rmSync(dist, { recursive: true, force: true });

const builds = [
  { folder: 'cjs', module: 'commonjs', type: 'commonjs' },
  { folder: 'esm', module: 'es2020', type: 'module' },
];
for (const { folder, module, type } of builds) {
  const outDir = join(dist, folder);
  const run = spawnSync(process.execPath, [tsc, '-p', root, '--module', module, '--outDir', outDir], {
    stdio: 'inherit',
  });
  if (run.status !== 0) process.exit(run.status ?? 1);
  mkdirSync(outDir, { recursive: true });
  writeFileSync(join(outDir, 'package.json'), JSON.stringify({ type }) + '\n');
}
console.log('built dist/cjs and dist/esm');
