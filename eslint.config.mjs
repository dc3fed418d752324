// The linter's rules for the plan view's JavaScript (host/http/www/): ES
// modules in a browser, with Leaflet as a global. ESLint and its rule sets
// are installed in tools/eslint/ (scripts/deps.sh); make test runs it.
import { createRequire } from 'node:module';

const require = createRequire(new URL('./tools/eslint/package.json', import.meta.url));
const js = require('@eslint/js');
const globals = require('globals');

export default [
  { ignores: ['**', '!host/', '!host/http/', '!host/http/www/', '!host/http/www/**'] },
  { ...js.configs.recommended, files: ['host/http/www/**/*.js'] },
  {
    files: ['host/http/www/**/*.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'module',
      globals: { ...globals.browser },
    },
    rules: {
      'no-unused-vars': ['error', { args: 'none' }],
      eqeqeq: ['error', 'always'],
      'no-var': 'error',
      'prefer-const': 'error',
    },
  },
];
