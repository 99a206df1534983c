/** @type {import('tailwindcss').Config} */
const tone = (name) => ({ DEFAULT: `var(--${name})`, bg: `var(--${name}-bg)` });
export default {
  content: ['./index.html', './404.html', './src/**/*.{ts,tsx}'],
  darkMode: 'class',
  theme: {
    borderRadius: { none: '0', DEFAULT: '0' },
    fontFamily: {
      sans: ['"Inter Variable"', 'system-ui', 'sans-serif'],
      heading: ['"Inter Tight Variable"', '"Inter Variable"', 'system-ui', 'sans-serif'],
      mono: ['"JetBrains Mono Variable"', 'ui-monospace', 'monospace'],
    },
    extend: {
      colors: {
        background: 'var(--background)',
        foreground: 'var(--foreground)',
        card: 'var(--card)',
        primary: { DEFAULT: 'var(--primary)', hover: 'var(--primary-hover)', foreground: 'var(--primary-foreground)' },
        secondary: 'var(--secondary)',
        muted: { DEFAULT: 'var(--muted)', foreground: 'var(--muted-foreground)' },
        destructive: tone('destructive'),
        warning: tone('warning'),
        success: tone('success'),
        border: 'var(--border)',
        input: 'var(--input)',
        ring: 'var(--ring)',
      },
    },
  },
  plugins: [],
};
